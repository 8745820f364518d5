"""exists, listing, file information, deletion, directories and temp clean-up."""
import hashlib
import os
import shutil
import time

import pytest

from korvane_ai.utils.disk_backend import LocalStorageProvider


@pytest.fixture
def tree(provider, tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"content")
    for name in ("a.txt", "a/b", "models/m.pkl", "models/sub/deep.bin"):
        assert provider.upload_file(src, name, {"n": name})
    return provider


@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 3 * 4096, 100_001])
def test_checksum_matches_hashlib(provider, tmp_path, size):
    f = tmp_path / "f"
    data = os.urandom(size)
    f.write_bytes(data)
    assert provider._calculate_checksum(f) == hashlib.sha256(data).hexdigest()


def test_listing(tree, logs):
    assert tree.list_files() == ["a.txt", "a/b", "models/m.pkl", "models/sub/deep.bin"]  # "." before "/"
    assert tree.list_files("models") == ["models/m.pkl", "models/sub/deep.bin"]
    assert tree.list_files("models/m") == [] and tree.list_files("nope") == []
    assert tree.list_files("models/m.pkl.metadata.json") == ["models/m.pkl.metadata.json"]
    (tree.base_path / "models" / ".kvtmp-0123456789abcdef").write_bytes(b"")  # an upload's staging file
    assert tree.list_files("models") == ["models/m.pkl", "models/sub/deep.bin"]
    assert not logs.records or all(r.levelname == "INFO" for r in logs.records)
    assert tree.list_files("../") == [] and logs.records[-1].message.startswith("Failed to list files with prefix ../: ")
    with pytest.raises(TypeError):
        tree.list_files(None)


def test_listing_relative_base(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = LocalStorageProvider({"base_path": "./storage"})
    (tmp_path / "f").write_bytes(b"x")
    p.upload_file("f", "models/m.pkl")
    assert p.list_files() == ["models/m.pkl"] and p.exists("models/m.pkl")


def test_file_info(tree, logs):
    info = tree.get_file_info("models/m.pkl")
    st = os.stat(tree.base_path / "models/m.pkl")
    assert list(info) == ["path", "size", "modified", "created", "is_file", "is_dir", "metadata", "checksum"]
    assert (info["path"], info["size"], info["modified"], info["created"]) == ("models/m.pkl", 7, st.st_mtime, st.st_ctime)
    assert info["checksum"] == hashlib.sha256(b"content").hexdigest() == info["metadata"]["checksum"]
    d = tree.get_file_info("models/sub")
    assert (d["is_dir"], d["is_file"]) == (True, False) and "checksum" not in d and "metadata" not in d
    assert tree.get_file_info("missing") is None and not any(r.levelname != "INFO" for r in logs.records)
    (tree.base_path / "a.txt.metadata.json").write_text("{not json")
    info = tree.get_file_info("a.txt")
    assert "metadata" not in info and "checksum" in info
    assert logs.records[-1].levelname == "WARNING"
    assert logs.records[-1].message.startswith("Failed to load metadata for a.txt: ")


def test_side_file_link_outside_is_not_read(tree, tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text('{"leak": true}')
    side = tree.base_path / "a.txt.metadata.json"
    side.unlink()
    side.symlink_to(outside)
    assert "metadata" not in tree.get_file_info("a.txt")


def test_create_directory(provider, logs):
    assert provider.create_directory("x/y/z") and (provider.base_path / "x/y/z").is_dir()
    assert provider.create_directory("x/y") is True
    assert logs.records[-1].message == "Successfully created directory x/y"
    (provider.base_path / "file").write_text("x")
    assert provider.create_directory("file") is False
    assert provider.create_directory("file/sub") is False
    assert logs.records[-1].message.startswith("Failed to create directory file/sub: ")


def test_delete(tree, logs, tmp_path):
    base = tree.base_path
    assert tree.delete_file("models/m.pkl") is True
    assert not (base / "models/m.pkl").exists() and not (base / "models/m.pkl.metadata.json").exists()
    assert tree.delete_file("models/m.pkl") is False
    assert logs.records[-1].message == "File not found for deletion: models/m.pkl"
    # a directory goes with everything below it and its own side file beside it
    (base / "models/sub.metadata.json").write_text("{}")
    assert tree.delete_file("models/sub") and not (base / "models/sub").exists()
    assert not (base / "models/sub.metadata.json").exists()
    # a side-file location holding a directory makes the deletion fail after the file went
    (base / "a.txt.metadata.json").unlink()
    (base / "a.txt.metadata.json").mkdir()
    assert tree.delete_file("a.txt") is False and not (base / "a.txt").exists()
    assert logs.records[-1].message.startswith("Failed to delete a.txt: ")
    # links inside a deleted directory are removed, never followed
    outside = tmp_path / "keep"
    outside.mkdir()
    (outside / "f").write_text("x")
    (base / "a/link").symlink_to(outside)
    assert tree.delete_file("a") and (outside / "f").exists()


def test_delete_by_stored_name_removes_its_side_file(make_provider, tmp_path):
    p = make_provider(enable_compression=True)
    (tmp_path / "s").write_bytes(b"x")
    p.upload_file(tmp_path / "s", "m.pkl", {"a": 1})
    assert p.get_file_info("m.pkl.gz")["metadata"]["a"] == 1
    assert p.delete_file("m.pkl.gz") and os.listdir(p.base_path) == []


def _touch(path, age_s):
    path.write_text("x")
    t = time.time() - age_s
    os.utime(path, (t, t))


def test_cleanup_temp_files(provider, logs, tmp_path):
    temp = provider.base_path / "temp"
    temp.mkdir()
    _touch(temp / "old", 25 * 3600)
    _touch(temp / ".hidden_old", 30 * 3600)
    _touch(temp / "new", 60)
    (temp / "sub").mkdir()
    _touch(temp / "sub" / "old", 48 * 3600)
    outside = tmp_path / "outside_file"
    _touch(outside, 48 * 3600)
    (temp / "link").symlink_to(outside)
    assert provider.cleanup_temp_files() is None
    assert sorted(os.listdir(temp)) == ["link", "new", "sub"] and outside.exists()
    assert f"Cleaned up temp file: {temp / 'old'}" in [r.message for r in logs.records]
    provider.cleanup_temp_files(0)
    assert sorted(os.listdir(temp)) == ["link", "sub"] and (temp / "sub/old").exists()
    _touch(temp / "future", -3600)
    provider.cleanup_temp_files(-2)
    assert not (temp / "future").exists()
    with pytest.raises(TypeError):
        provider.cleanup_temp_files(1.5)
    with pytest.raises(TypeError):
        provider.cleanup_temp_files(True)
    # no base directory means no temp folder: nothing to clean, nothing to report
    shutil.rmtree(provider.base_path)
    logs.clear()
    assert provider.cleanup_temp_files() is None and not logs.records


def test_cleanup_never_follows_a_temp_link_outside(provider, logs, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    _touch(outside / "precious", 100 * 3600)
    (provider.base_path / "temp").symlink_to(outside)
    provider.cleanup_temp_files(0)
    assert (outside / "precious").exists()
    assert logs.records[-1].levelname == "WARNING"
    assert logs.records[-1].message.startswith("Failed to cleanup temp files: ")
