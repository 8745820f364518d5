"""Storage manager: forwarded operations, copies between providers, backups and uploads from URLs."""
import os

import pytest

from korvane_ai.utils.backend_contract import StorageConfig
from korvane_ai.utils.persistence_hub import StorageManager

from .conftest import KEY, hub_messages


@pytest.fixture
def manager(s3_settings, tmp_path, monkeypatch):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name, raising=False)
    cfg = StorageConfig(base_path=str(tmp_path / "local"), s3_endpoint=s3_settings["s3_endpoint"],
                        s3_bucket=s3_settings["s3_bucket"], s3_access_key="test-access", s3_secret_key="test-secret",
                        s3_use_ssl=False, enable_encryption=True, encryption_key=KEY, chunk_size=1000)
    m = StorageManager(cfg)
    assert m.connect_all() == {"local": True, "s3": True}
    return m


@pytest.fixture
def model(tmp_path):
    f = tmp_path / "model.bin"
    f.write_bytes(os.urandom(20_000) + b"w" * 50_000)
    return f


def test_forwarding_and_no_provider_answers(manager, model, tmp_path, hub_logs):
    assert manager.upload_file(model, "m/a.bin", "s3", {"v": 1}) is True
    assert manager.list_files("m", "s3") == ["m/a.bin.enc"]
    assert manager.exists("m/a.bin", "s3") and not manager.exists("m/a.bin")  # current is local
    assert manager.get_file_info("m/a.bin", "s3")["metadata"] == {"v": 1}
    assert manager.download_file("m/a.bin", tmp_path / "back.bin", "s3") is True
    assert (tmp_path / "back.bin").read_bytes() == model.read_bytes()
    assert manager.create_directory("runs", "s3") and "runs/" in manager.list_files("", "s3")
    assert manager.delete_file("m/a.bin", "s3") is True and manager.list_files("m", "s3") == []

    assert manager.upload_file(model, "x", "gcs") is False
    assert manager.download_file("x", tmp_path / "y", "gcs") is False
    assert hub_messages(hub_logs).count("Storage provider 'gcs' not available") == 2
    first, second = manager.list_files("", "gcs"), manager.list_files("", "gcs")
    assert first == [] and first is not second
    assert (manager.exists("x", "gcs"), manager.delete_file("x", "gcs"), manager.get_file_info("x", "gcs"),
            manager.create_directory("x", "gcs")) == (False, False, None, False)
    manager.current_provider = None
    assert manager.download_file("x", tmp_path / "y") is False
    assert hub_messages(hub_logs)[-1] == "Storage provider 'None' not available"
    with pytest.raises(TypeError):
        manager.exists("x", provider=b"s3")
    with pytest.raises(TypeError):
        manager.upload_file(model, "x", metadata=[])


def test_sync_between_providers_keeps_bytes_and_each_layout(manager, model, tmp_path, private_tmp):
    assert manager.upload_file(model, "a.bin", "local") is True
    assert os.listdir(tmp_path / "local") == ["a.bin.gz.enc"]  # the local provider's both-switch name
    assert manager.sync_files("local", "s3", "a.bin", "copy/a.bin") is True
    assert manager.list_files("copy", "s3") == ["copy/a.bin.enc"]  # the object store's both-switch key
    assert manager.sync_files("s3", "", "copy/a.bin", "b.bin") is True  # "" is the current provider
    assert manager.download_file("b.bin", tmp_path / "b.out") is True
    assert (tmp_path / "b.out").read_bytes() == model.read_bytes()
    assert list(private_tmp.iterdir()) == []
    # a source that is not there, and unknown names: False, nothing left behind
    assert manager.sync_files("s3", "local", "missing", "z") is False
    assert manager.sync_files("nope", "local", "a.bin", "z") is False
    assert list(private_tmp.iterdir()) == [] and not manager.exists("z")
    with pytest.raises(TypeError):
        manager.sync_files("s3", "local", "a.bin")


def test_an_emptied_object_does_not_spread(manager, model, raw_s3, s3_settings, tmp_path):
    assert manager.upload_file(model, "p.bin", "s3") is True
    (key,) = manager.list_files("", "s3")
    raw_s3.put_object(Bucket=s3_settings["s3_bucket"], Key=key, Body=b"")
    assert manager.sync_files("s3", "local", "p.bin", "p.bin") is False
    assert not manager.exists("p.bin", "local") and os.listdir(tmp_path / "local") == []


def test_backup_switches_and_restores(manager, model, hub_logs):
    assert manager.set_provider("local")
    assert manager.backup_to_provider(str(model), "s3", "backup/m.bin") is True
    assert manager.current_provider == "local" and manager.exists("backup/m.bin", "s3")
    assert hub_messages(hub_logs)[-2:] == ["Switched to storage provider: s3", "Switched to storage provider: local"]
    assert manager.backup_to_provider(str(model), "gcs", "b") is False and manager.current_provider == "local"
    manager.current_provider = None
    assert manager.backup_to_provider(str(model), "s3", "backup/n.bin") is True
    assert manager.current_provider == "s3"

    def boom(*args):
        raise RuntimeError("disk gone")

    manager.current_provider = "local"
    manager.providers["s3"].upload_file = boom
    with pytest.raises(RuntimeError, match="disk gone"):
        manager.backup_to_provider(str(model), "s3", "x")
    assert manager.current_provider == "local"


def test_upload_from_url(manager, http_servers, private_tmp, hub_logs, monkeypatch):
    body = os.urandom(100_000)
    http_servers.route("/m.bin", body)
    http_servers.route("/stream.bin", body, with_length=False)
    http_servers.route("/empty.bin", b"")
    for path, name in [("/m.bin", "u/m.bin"), ("/stream.bin", "u/s.bin"), ("/empty.bin", "u/e.bin")]:
        assert manager.upload_from_url(http_servers.url(path), name, "s3") is True
    assert manager.get_file_info("u/e.bin", "s3")["size"] > 0  # the encoded form of an empty file
    assert manager.download_file("u/s.bin", private_tmp.parent / "s.out", "s3")
    assert (private_tmp.parent / "s.out").read_bytes() == body

    secret_url = http_servers.url("/gone.bin").replace("://", "://user:hunter2@") + "?sig=TOPSECRET"
    assert manager.upload_from_url(secret_url, "u/g.bin") is False
    text = "\n".join(hub_messages(hub_logs))
    assert "Failed to upload from URL http://***@127.0.0.1:" in text and "404" in text
    assert "TOPSECRET" not in text and "hunter2" not in text

    assert manager.upload_from_url(http_servers.url("/m.bin"), "u/x.bin", "gcs") is False
    assert "Storage provider 'gcs' not available" in hub_messages(hub_logs)
    assert list(private_tmp.iterdir()) == []  # every road removes its temporary file

    # TLS: refused with the self-signed certificate, accepted once it is trusted
    assert manager.upload_from_url(http_servers.url("/m.bin", tls=True), "u/t.bin", "s3") is False
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(http_servers.cert))
    assert manager.upload_from_url(http_servers.url("/m.bin", tls=True), "u/t.bin", "s3") is True
    assert list(private_tmp.iterdir()) == []
