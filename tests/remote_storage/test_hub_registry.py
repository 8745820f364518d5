"""Storage manager: registration, eligibility, selection, connection and descriptions."""
import pytest

from korvane_ai.utils import persistence_hub as hub_mod
from korvane_ai.utils.backend_contract import StorageConfig
from korvane_ai.utils.persistence_hub import StorageManager, get_persistence_hub

from .conftest import hub_messages

CRED_ENV = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    for name in CRED_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)  # the default base path ./storage lands here


def s3_config(settings, **extra):
    opts = dict(s3_endpoint=settings["s3_endpoint"], s3_bucket=settings["s3_bucket"], s3_access_key="test-access",
                s3_secret_key="test-secret", s3_use_ssl=False)
    opts.update(extra)
    return StorageConfig(**opts)


def test_default_manager_is_local_only(hub_logs):
    m = StorageManager()
    assert list(m.providers) == ["local"] and m.current_provider == "local"
    assert hub_messages(hub_logs) == ["StorageManager initialized with providers: ['local']", "Current provider: local"]
    local = m.providers["local"]
    assert (str(local.base_path), local.enable_compression, local.enable_encryption, local.encryption_key,
            local.chunk_size) == ("storage", True, False, None, 8192)
    assert m.get_current_provider_info() == {"name": "local", "type": "local", "connected": False}
    assert m.get_provider_info() == {"local": {"type": "local", "connected": False, "available": True,
                                               "base_path": "storage"}}
    assert m.disconnect_all() == {"local": True} and not hasattr(local, "_connected")


@pytest.mark.parametrize("keys, endpoint, env, registered", [
    (True, True, {}, True),
    (True, False, {}, True),
    (False, True, {"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "b"}, False),
    (False, False, {"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "b"}, True),
    (False, False, {"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": ""}, False),
])
def test_object_store_eligibility(monkeypatch, keys, endpoint, env, registered):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    opts = {"s3_endpoint": "http://127.0.0.1:9" if endpoint else None}
    if keys:
        opts.update(s3_access_key="a", s3_secret_key="b")
    m = StorageManager(StorageConfig(provider="s3", **opts))
    assert ("s3" in m.providers) is registered
    assert m.current_provider == ("s3" if registered else "local")
    if registered:
        info = m.get_provider_info()["s3"]
        assert info == {"type": "minio" if endpoint else "s3", "connected": False, "available": True,
                        "bucket": "korvane-models"}


def test_compression_follows_the_level_and_unknown_provider_selects_local():
    m = StorageManager(StorageConfig(provider="gcs", compression_level=0, enable_compression=True,
                                     s3_access_key="a", s3_secret_key="b"))
    assert m.current_provider == "local"
    assert m.providers["local"].enable_compression is False and m.providers["s3"].enable_compression is False
    m = StorageManager(StorageConfig(compression_level=6, enable_compression=False))
    assert m.providers["local"].enable_compression is True


def test_switching_connects_once_until_disconnected(s3_settings, hub_logs):
    m = StorageManager(s3_config(s3_settings))
    calls = []
    for name, p in m.providers.items():
        real = p.connect
        p.connect = lambda real=real, name=name: calls.append(name) or real()
    assert m.set_provider("gcs") is False and m.current_provider == "local"
    assert "Storage provider 'gcs' not available" in hub_messages(hub_logs)
    assert m.set_provider("local") and m.set_provider("local") and calls == ["local"]
    assert m.set_provider("s3") is True and m.current_provider == "s3"
    assert m.get_current_provider_info() == {"name": "s3", "type": "minio", "connected": True}
    assert m.disconnect_all() == {"local": True, "s3": True}
    assert m.set_provider("local") and calls == ["local", "s3", "local"]
    with pytest.raises(TypeError):
        m.set_provider(None)
    assert m.get_provider("") is m.providers["local"] and m.get_provider("nope") is None


def test_connect_all_contains_failures(s3_settings, hub_logs):
    m = StorageManager(s3_config(s3_settings, s3_bucket="xy"))  # a bucket name the store refuses
    assert m.connect_all() == {"local": True, "s3": False}
    assert m.providers["s3"]._connected is False
    assert m.set_provider("s3") is False
    assert "Failed to connect to provider 's3'" in hub_messages(hub_logs)

    def boom():
        raise RuntimeError("no route")

    m.providers["s3"].connect = boom
    assert m.connect_all() == {"local": True, "s3": False}
    assert "Failed to connect to s3: no route" in hub_messages(hub_logs)
    with pytest.raises(RuntimeError):
        m.set_provider("s3")
    assert m.current_provider == "local"


def test_failed_registration_keeps_the_configured_encoding(tmp_path, hub_logs):
    (tmp_path / "blocked").write_text("a file where the base directory should be")
    m = StorageManager(StorageConfig(base_path=str(tmp_path / "blocked" / "store"), enable_encryption=True,
                                     encryption_key="secret"))
    assert any(t.startswith("Failed to initialize storage providers: ") for t in hub_messages(hub_logs))
    local = m.providers["local"]
    assert str(local.base_path) == "storage" and m.current_provider == "local"
    assert (local.enable_compression, local.enable_encryption, local.encryption_key) == (True, True, "secret")
    src = tmp_path / "m.bin"
    src.write_bytes(b"plain model bytes" * 100)
    assert m.upload_file(str(src), "m.bin") is True
    stored = list((tmp_path / "storage").iterdir())
    assert [p.name for p in stored] == ["m.bin.gz.enc"]
    assert b"plain model bytes" not in stored[0].read_bytes()


def test_process_wide_manager(monkeypatch):
    monkeypatch.setattr(hub_mod, "_persistence_hub", None)
    first = get_persistence_hub(StorageConfig(provider="local", compression_level=0))
    assert get_persistence_hub(StorageConfig(compression_level=9)) is first
    assert first.config.compression_level == 0
