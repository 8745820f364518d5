"""LocalStorageProvider construction, connection test and path confinement."""
import os
import pathlib

import pytest

from korvane_ai.utils.backend_contract import StorageConfig, StorageException
from korvane_ai.utils.disk_backend import LocalStorageProvider


def test_defaults_on_relative_storage(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = LocalStorageProvider()
    assert p.base_path == pathlib.Path("storage") and not p.base_path.is_absolute()
    assert (tmp_path / "storage").is_dir()
    assert (p.enable_compression, p.enable_encryption, p.encryption_key, p.chunk_size) == (False, False, None, 8192)
    assert p.logger.name == "korvane_ai.utils.disk_backend"
    assert p.get_storage_type() == "local" and p.disconnect() is True
    # relative base: stored paths resolve below the working directory's storage folder
    assert p._resolve_path("models/m.pkl") == (tmp_path / "storage/models/m.pkl").resolve()


def test_construction_creates_nested_base_and_refuses_bad_arguments(tmp_path):
    LocalStorageProvider({"base_path": str(tmp_path / "a/b/c")})
    assert (tmp_path / "a/b/c").is_dir()
    with pytest.raises(TypeError):
        LocalStorageProvider(base_path=str(tmp_path))
    with pytest.raises(TypeError):
        LocalStorageProvider(StorageConfig())
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        LocalStorageProvider({"base_path": str(tmp_path / "file")})


def test_python_subclass_of_local_provider(tmp_path):
    class Mine(LocalStorageProvider):
        def get_storage_type(self):
            return "mine:" + super().get_storage_type()

    m = Mine({"base_path": str(tmp_path)})
    assert m.get_storage_type() == "mine:local" and m.base_path == tmp_path


def test_connect(provider, logs, tmp_path):
    assert provider.connect() is True
    assert not (provider.base_path / ".storage_test").exists()
    # a planted link must not turn the probe into a write outside the base
    victim = tmp_path / "victim"
    victim.write_text("keep")
    (provider.base_path / ".storage_test").symlink_to(victim)
    assert provider.connect() is False
    assert victim.read_text() == "keep"
    (provider.base_path / ".storage_test").unlink()
    provider.base_path.rmdir()
    assert provider.connect() is False
    assert any(r.message.startswith("Local storage connection test failed: ") for r in logs.records)
    logs.clear()
    provider.set_logger(None)
    assert provider.connect() is False and not logs.records


def test_resolve_inside(provider):
    base = provider.base_path.resolve()
    assert provider._resolve_path("models/m.pkl") == base / "models/m.pkl"
    assert provider._resolve_path(str(base / "models/m.pkl")) == base / "models/m.pkl"
    with pytest.raises(TypeError):
        provider._resolve_path(pathlib.Path("x"))


def test_base_reached_through_symlink(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    p = LocalStorageProvider({"base_path": str(tmp_path / "link")})
    assert p._resolve_path("a/b") == real / "a/b"
    src = tmp_path / "src"
    src.write_bytes(b"data")
    assert p.upload_file(src, "a/b") and (real / "a/b").read_bytes() == b"data"


@pytest.fixture
def hostile(provider, tmp_path):
    """Hostile stored paths, with an outside directory that must stay untouched."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("secret")
    base = provider.base_path
    (base / "out").symlink_to(outside)                    # link to a directory outside
    (base / "dangling").symlink_to(outside / "new")       # dangling link leading outside
    (base / "m.pkl.gz").symlink_to(outside / "secret")    # stored-form name leading outside
    return outside


HOSTILE = ["", ".", "./", "..", "../x", "a/../b", "a/../../x", "/etc/passwd", "out/secret", "out/new",
           "dangling", "x/" + "y" * 300, "y" * 300, "\0evil"]


@pytest.mark.parametrize("path", HOSTILE)
def test_hostile_paths_never_escape(provider, hostile, tmp_path, logs, path):
    src = tmp_path / "src"
    src.write_bytes(b"payload")
    before = sorted(os.listdir(hostile)), (hostile / "secret").read_text()
    try:
        assert provider.exists(path) is False  # only a name too long to exist may get an answer
    except (StorageException, OSError, ValueError):
        pass
    assert provider.upload_file(src, path, {"k": 1}) is False
    assert provider.download_file(path, tmp_path / "dl") is False and not (tmp_path / "dl").exists()
    assert provider.delete_file(path) is False
    assert provider.get_file_info(path) is None
    assert provider.create_directory(path) is False
    assert (sorted(os.listdir(hostile)), (hostile / "secret").read_text()) == before
    assert provider.base_path.is_dir()
    assert not (tmp_path / "store.metadata.json").exists()


def test_outside_message_and_stored_form_link(provider, hostile, tmp_path, logs):
    with pytest.raises(StorageException, match=r"^Path outside storage directory: \.\./x$"):
        provider.exists("../x")
    with pytest.raises(StorageException, match="storage directory itself"):
        provider.exists("")
    # m.pkl itself is fine, but its compressed form is a link leading outside
    provider.enable_compression = True
    src = tmp_path / "src"
    src.write_bytes(b"payload")
    assert provider.upload_file(src, "m.pkl") is False
    assert provider.download_file("m.pkl", tmp_path / "dl") is False
    assert (hostile / "secret").read_text() == "secret"
    assert "Path outside storage directory" in logs.records[-1].message


def test_listing_root_is_allowed(provider, tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"x")
    provider.upload_file(src, "a/b.txt")
    assert provider.list_files("") == provider.list_files(".") == ["a/b.txt"]
    assert provider.list_files("..") == []


def test_non_utf8_names_stay_inside_and_round_trip(provider, tmp_path):
    name = os.fsdecode(b"models/caf\xe9.bin")  # surrogate escape, like os.listdir gives
    src = tmp_path / "src"
    src.write_bytes(b"bytes")
    assert provider.upload_file(src, name, {"n": 1})
    assert os.path.exists(os.fsencode(provider.base_path) + b"/models/caf\xe9.bin")
    assert provider.list_files("models") == [name]
    assert provider.download_file(name, tmp_path / "back") and (tmp_path / "back").read_bytes() == b"bytes"
    assert provider.get_file_info(name)["metadata"]["n"] == 1
