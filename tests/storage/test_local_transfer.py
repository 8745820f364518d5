"""Uploads and downloads: stored forms, gzip, keyed scrambling, checksums."""
import gzip
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import threading

import pytest

from .conftest import scramble

KEY = "k\u00e9y-SECRET-42"  # non-ASCII: key length counts UTF-8 bytes
SWITCHES = [(False, False, ""), (True, False, ".gz"), (False, True, ".enc"), (True, True, ".gz.enc")]


@pytest.fixture
def payload(tmp_path):
    # several scrambling chunks, not a multiple of the chunk size or the key length
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(50_000) + b"\0" * 30_000 + bytes(range(256)) * 7)
    return src


@pytest.mark.parametrize("comp, enc, suffix", SWITCHES)
@pytest.mark.parametrize("empty", [False, True])
def test_round_trip_every_switch_combination(make_provider, payload, tmp_path, comp, enc, suffix, empty):
    if empty:
        payload.write_bytes(b"")
    data = payload.read_bytes()
    p = make_provider(enable_compression=comp, enable_encryption=enc, encryption_key=KEY)
    assert p.upload_file(str(payload), "models/m.pkl", {"v": 1}) is True
    stored = p.base_path / ("models/m.pkl" + suffix)
    assert sorted(os.listdir(p.base_path / "models")) == sorted(["m.pkl" + suffix, "m.pkl.metadata.json"])
    raw = stored.read_bytes()
    # other implementations can read the stored bytes
    if enc:
        raw = scramble(raw, KEY.encode())
    if comp:
        assert raw[:2] == b"\x1f\x8b"
        raw = gzip.decompress(raw)
    assert raw == data
    out = tmp_path / "out/deep/m.pkl"
    assert p.download_file("models/m.pkl", out) is True
    assert out.read_bytes() == data
    if not comp and not enc:
        assert os.stat(out).st_mtime == os.stat(payload).st_mtime == os.stat(stored).st_mtime
    # the stored name itself is accepted too
    assert p.download_file("models/m.pkl" + suffix, tmp_path / "again") and (tmp_path / "again").read_bytes() == data


def test_gzip_upload_matches_python_gzip_and_reads_members(make_provider, payload, tmp_path):
    p = make_provider(enable_compression=True)
    p.upload_file(payload, "m.bin")
    stored = (p.base_path / "m.bin.gz").read_bytes()
    assert gzip.decompress(stored) == payload.read_bytes()
    # any standard gzip file is read back, several members and zero padding included
    (p.base_path / "multi.gz").write_bytes(gzip.compress(b"one ") + gzip.compress(b"two") + b"\0\0")
    assert p.download_file("multi.gz", tmp_path / "multi") and (tmp_path / "multi").read_bytes() == b"one two"


def test_scrambling_layout_and_chunk_restart(make_provider, tmp_path):
    src = tmp_path / "zeros"
    src.write_bytes(b"\0" * 20_000)
    p = make_provider(enable_encryption=True, encryption_key="abc")
    p.upload_file(src, "z")
    stored = (p.base_path / "z.enc").read_bytes()
    assert len(stored) == 20_000
    assert stored[8190:8194] == b"abab"  # key position restarts at byte 8192 (running on: "abca")
    # a numeric key acts as its decimal text; another chunk size restores only what lines up
    p.encryption_key, p.chunk_size = 123, 4096
    p.upload_file(src, "n")
    assert (p.base_path / "n.enc").read_bytes() == scramble(b"\0" * 20_000, b"123", 4096)
    # downloading with another chunk size combines each byte with its own key position
    p.encryption_key, p.chunk_size = "abc", 4096
    assert p.download_file("z", tmp_path / "z")
    assert (tmp_path / "z").read_bytes() == scramble(stored, b"abc", 4096)
    assert (tmp_path / "z").read_bytes()[:4096] == b"\0" * 4096


def test_xor_transform(provider):
    data = os.urandom(1000)
    once = provider._xor_encrypt_decrypt(data, b"key")
    assert once == scramble(data, b"key", chunk=10**9)
    assert provider._xor_encrypt_decrypt(once, b"key") == data
    assert provider._xor_encrypt_decrypt(b"", b"k") == b""
    with pytest.raises(TypeError, match="data"):
        provider._xor_encrypt_decrypt("text", b"k")
    with pytest.raises(TypeError, match="key"):
        provider._xor_encrypt_decrypt(b"x", "k")
    with pytest.raises(ValueError):
        provider._xor_encrypt_decrypt(b"x", b"")


@pytest.mark.parametrize("comp", [False, True])
def test_names_never_collide(make_provider, tmp_path, comp):
    p = make_provider(enable_compression=comp, enable_encryption=True, encryption_key=KEY)
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"pickle bytes")
    b.write_bytes(b"joblib bytes")
    assert p.upload_file(a, "m.pkl", {"kind": "pkl"}) and p.upload_file(b, "m.joblib", {"kind": "joblib"})
    for name, src in (("m.pkl", a), ("m.joblib", b)):
        assert p.exists(name)
        assert p.download_file(name, tmp_path / "dl") and (tmp_path / "dl").read_bytes() == src.read_bytes()
        assert p.get_file_info(name)["metadata"]["kind"] == name[2:]
    assert p.delete_file("m.pkl") and not p.exists("m.pkl") and p.exists("m.joblib")


def test_found_by_requested_name_after_switches_change(make_provider, payload, tmp_path):
    # (the side file says which stored file is the name's: a plain store takes any other file
    # for the name it has, see test_local_neighbours)
    p = make_provider(enable_compression=True, enable_encryption=True, encryption_key=KEY)
    p.upload_file(payload, "m.pkl", {"v": 1})
    p.enable_compression = p.enable_encryption = False
    assert p.exists("m.pkl")
    assert p.download_file("m.pkl", tmp_path / "o") and (tmp_path / "o").read_bytes() == payload.read_bytes()
    p.encryption_key = None
    assert p.download_file("m.pkl", tmp_path / "o2") is False


def test_side_file_content_and_format(make_provider, payload):
    p = make_provider(enable_compression=True)
    md = {"checksum": "old", "name": "caf\u00e9", "nan": math.nan, "nested": {"l": [1, 2.5]}, "empty": []}
    assert p.upload_file(payload, "models/m.pkl", md)
    side = p.base_path / "models/m.pkl.metadata.json"
    text = side.read_text()
    assert text.isascii() and not text.endswith("\n") and "NaN" in text and '\n  "nested": {\n    "l": [' in text
    value = json.loads(text)
    assert list(value) == ["checksum", "name", "nan", "nested", "empty", "storage_type", "uploaded_at", "stored_name"]
    stored = (p.base_path / "models/m.pkl.gz").read_bytes()
    assert value["checksum"] == hashlib.sha256(stored).hexdigest()  # the bytes actually stored
    assert value["stored_name"] == "m.pkl.gz" and value["storage_type"] == "local"
    assert isinstance(value["uploaded_at"], float)
    assert md["checksum"] == value["checksum"]  # the caller's map was completed in place


def test_no_side_file_without_metadata_and_no_stale_checksum(provider, tmp_path):
    src = tmp_path / "s"
    src.write_bytes(b"v1")
    for md in (None, {}):
        provider.upload_file(src, "x", md)
    assert not (provider.base_path / "x.metadata.json").exists()
    provider.upload_file(src, "y", {"keep": True})
    src.write_bytes(b"version two")
    provider.upload_file(src, "y")  # no metadata: the side file is refreshed, not left stale
    value = json.loads((provider.base_path / "y.metadata.json").read_text())
    assert value["keep"] is True and value["checksum"] == hashlib.sha256(b"version two").hexdigest()


def test_metadata_without_json_form_logs_and_still_succeeds(provider, payload, tmp_path, logs):
    assert provider.upload_file(tmp_path / "src.bin", "m", {"v": 1}) is True
    payload.write_bytes(b"second version")
    md = {"bad": object()}
    assert provider.upload_file(payload, "m", md) is True
    assert any(r.levelname == "WARNING" and r.message.startswith("Failed to save metadata for m: ")
               for r in logs.records)
    assert "storage_type" in md
    # the side file kept from the first upload now vouches for the bytes stored, not the old ones
    assert provider.download_file("m", tmp_path / "out") is True
    assert (tmp_path / "out").read_bytes() == b"second version"
    assert json.loads((provider.base_path / "m.metadata.json").read_text())["v"] == 1


@pytest.mark.parametrize("comp, enc", [(False, False), (True, True)])
def test_downloads_during_uploads_get_one_whole_version(make_provider, tmp_path, comp, enc):
    p = make_provider(enable_compression=comp, enable_encryption=enc, encryption_key=KEY)
    versions = [os.urandom(7000) * 20, os.urandom(9000) * 20]
    sources = []
    for i, data in enumerate(versions):
        sources.append(tmp_path / f"v{i}")
        sources[-1].write_bytes(data)
    assert p.upload_file(sources[0], "m.bin", {"v": 0})
    stop = threading.Event()

    def upload():
        i = 0
        while not stop.is_set():
            i += 1
            p.upload_file(sources[i % 2], "m.bin", {"v": i % 2})

    got = []

    def download(k):
        out = tmp_path / f"out{k}"
        for _ in range(30):
            got.append(p.download_file("m.bin", out) and out.read_bytes() in versions)

    writer = threading.Thread(target=upload)
    readers = [threading.Thread(target=download, args=(k,)) for k in range(4)]
    writer.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    writer.join()
    assert got.count(True) == len(got) == 120


def test_a_write_failing_mid_download_names_the_staging_file(make_provider, payload, tmp_path):
    p = make_provider(enable_compression=True)
    assert p.upload_file(payload, "m")
    dest = tmp_path / "dest.bin"
    # a file size limit makes the write of the unpacked bytes fail part way
    code = f"""
import logging, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
from korvane_ai.utils.disk_backend import LocalStorageProvider
p = LocalStorageProvider({{"base_path": {str(p.base_path)!r}, "enable_compression": True}})
seen = []
p.logger = type("L", (), {{"info": seen.append, "error": seen.append, "warning": seen.append}})()
print(p.download_file("m", {str(dest)!r}))
print(seen[-1])
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(), timeout=60)
    assert run.returncode == 0, run.stderr
    answer, line = run.stdout.splitlines()
    assert answer == "False" and "File too large" in line
    assert f"'{tmp_path}/.kvtmp-" in line and f"{dest}/" not in line
    assert sorted(os.listdir(tmp_path)) == ["src.bin", "store"]  # and the staging file is gone


@pytest.mark.parametrize("comp, enc, suffix", SWITCHES)
def test_altered_or_truncated_stored_file_is_detected(make_provider, payload, tmp_path, logs, comp, enc, suffix):
    p = make_provider(enable_compression=comp, enable_encryption=enc, encryption_key=KEY)
    p.upload_file(payload, "m", {"v": 1})
    stored = p.base_path / ("m" + suffix)
    good = stored.read_bytes()
    out = tmp_path / "out"
    out.write_bytes(b"previous")
    # byte 4 lies in the gzip header's time field, which gzip itself never checks
    stored.write_bytes(good[:4] + bytes([good[4] ^ 1]) + good[5:])
    assert p.download_file("m", out) is False
    assert "Checksum mismatch" in logs.records[-1].message
    assert out.read_bytes() == b"previous"  # a failed download leaves the destination alone
    # without a side file a truncated gzip stream is still caught by gzip itself
    os.remove(p.base_path / "m.metadata.json")
    stored.write_bytes(good[:-10])
    assert p.download_file("m", out) is (not comp)
    assert (out.read_bytes() == b"previous") is comp


def test_failures_are_logged_and_answer_false(make_provider, payload, tmp_path, logs):
    p = make_provider(enable_encryption=True)
    assert p.upload_file(tmp_path / "missing", "m") is False
    assert logs.records[-1].message == f"Failed to upload {tmp_path / 'missing'} to m: Local file not found: {tmp_path / 'missing'}"
    assert not os.listdir(p.base_path)
    assert p.upload_file(payload, "m") is False
    assert logs.records[-1].message.endswith(": Encryption key not provided")
    assert p.download_file("nothing", tmp_path / "o") is False
    assert logs.records[-1].message == f"Failed to download nothing to {tmp_path / 'o'}: Remote file not found: nothing"
    p.encryption_key, p.chunk_size = "k", 0  # a zero chunk would store an empty file
    assert p.upload_file(payload, "m") is False and not os.listdir(p.base_path)
    assert p.upload_file(payload, "m.metadata.json") is False  # the side-file namespace is reserved
    logs.clear()
    p.set_logger(None)
    assert p.upload_file(tmp_path / "missing", "m") is False and not logs.records


def test_key_never_appears_in_logs_side_files_or_errors(make_provider, payload, tmp_path, logs):
    p = make_provider(enable_compression=True, enable_encryption=True, encryption_key=KEY)
    assert p.upload_file(payload, "m", {"v": 1})
    assert p.download_file("m", tmp_path / "o")
    p.encryption_key = "wrong-SECRET"
    assert p.download_file("m", tmp_path / "o2") is False  # the gzip stage fails on wrong-key bytes
    p.encryption_key = "bad\udcff-SECRET"  # cannot be encoded: the codec error would quote it
    assert p.upload_file(payload, "n") is False
    texts = [r.getMessage() for r in logs.records] + [f.read_text() for f in p.base_path.glob("*.metadata.json")]
    assert texts and not any("SECRET" in t for t in texts)
    assert "SECRET" not in repr(p.get_file_info("m"))


def test_plain_copy_into_directory_and_same_file(provider, payload, tmp_path):
    (provider.base_path / "dir").mkdir()
    assert provider.upload_file(payload, "dir") is True
    assert (provider.base_path / "dir" / payload.name).read_bytes() == payload.read_bytes()
    # downloading a stored file onto itself is refused and leaves it intact
    stored = provider.base_path / "dir" / payload.name
    assert provider.download_file("dir/" + payload.name, stored) is False
    assert stored.read_bytes() == payload.read_bytes()
    assert provider.download_file("dir", tmp_path / "x") is False  # a directory is no stored file


def test_internal_routines(provider, payload, tmp_path):
    target = provider._resolve_path("r/m.pkl")
    target.parent.mkdir()
    assert provider._upload_with_compression(payload, target) is True
    assert provider._download_with_decompression(str(target) + ".gz", tmp_path / "o") is True
    assert (tmp_path / "o").read_bytes() == payload.read_bytes()
    with pytest.raises(TypeError, match="metadata"):
        provider._upload_plain(payload, target, metadata=[1])
    with pytest.raises(Exception, match="Encryption key not provided"):
        provider._download_with_decryption(str(target) + ".gz", tmp_path / "p")


def test_type_checks_before_anything(provider, payload, logs):
    for call in (lambda: provider.upload_file(payload, b"m"), lambda: provider.upload_file(payload, "m", [1]),
                 lambda: provider.upload_file(1, "m"), lambda: provider.download_file(None, "x")):
        with pytest.raises(TypeError):
            call()
    assert not logs.records


@pytest.mark.parametrize("stored, message", [
    (b"\0" * 5000, r"Not a gzipped file \(b'\\x00\\x00'\)"),      # zeros before any member are no padding
    (b"plain text, not gzip", r"Not a gzipped file \(b'pl'\)"),
    (b"\x1f", r"Not a gzipped file \(b'\\x1f'\)"),
    (gzip.compress(b"one") + b"\0\0\x1f", r"Not a gzipped file \(b'\\x1f'\)"),
    (b"", r"Not a gzipped file \(b''\)"),  # an emptied file is no empty model
])
def test_gunzip_refuses_data_that_is_not_gzip(make_provider, tmp_path, logs, stored, message):
    p = make_provider(enable_compression=True)
    (p.base_path / "m.gz").write_bytes(stored)
    out = tmp_path / "out"
    assert p.download_file("m.gz", out) is False
    assert re.search(message + "$", logs.records[-1].message)
    assert not out.exists() and os.listdir(tmp_path) == ["store"]  # nothing written at the destination
    out.write_bytes(b"previous")
    assert p.download_file("m.gz", out) is False and out.read_bytes() == b"previous"
    # a side file that vouches for the bytes changes nothing
    (p.base_path / "m.metadata.json").write_text(json.dumps(
        {"checksum": hashlib.sha256(stored).hexdigest(), "stored_name": "m.gz"}))
    assert p.download_file("m", out) is False and out.read_bytes() == b"previous"
