"""Object-storage provider: uploads, downloads, stored layout and clean-up."""
import gzip
import json
import logging
import os
import threading

import pytest

from .conftest import KEY, scramble

SWITCHES = [(False, False, ""), (True, False, ".gz"), (False, True, ".enc"), (True, True, ".enc")]


@pytest.fixture
def source(tmp_path):
    """A file over several gzip blocks and scrambling chunks, with would-be prepared names beside it."""
    d = tmp_path / "data"
    d.mkdir()
    src = d / "report.csv"
    src.write_bytes(os.urandom(300_000) + b"abc,def\n" * 300_000 + bytes(range(256)) * 11)
    for neighbour in ("report.gz", "report.enc"):
        (d / neighbour).write_bytes(b"keep me")
    return src


def listing(path):
    return {p.name: p.read_bytes() for p in path.iterdir()}


@pytest.mark.parametrize("comp, enc, suffix", SWITCHES)
def test_round_trip_and_layout(make_s3, raw_s3, bucket_name, source, tmp_path, private_tmp, comp, enc, suffix):
    before = listing(source.parent)
    p = make_s3(enable_compression=comp, enable_encryption=enc, encryption_key=KEY, chunk_size=1000)
    assert p.upload_file(source, "exports/report.csv", {"version": 2, "tags": ["a"]}) is True
    assert listing(source.parent) == before  # nothing written, changed or removed beside the source
    assert list(private_tmp.iterdir()) == []  # prepared files are gone

    key = "exports/report.csv" + suffix
    assert p.list_files("exports") == [key]
    obj = raw_s3.get_object(Bucket=bucket_name, Key=key)
    raw = obj["Body"].read()
    if enc:
        raw = scramble(raw, KEY.encode(), 1000)
    if comp:
        raw = gzip.decompress(raw)
    assert raw == source.read_bytes()
    assert obj["ContentType"] == ("application/octet-stream" if enc else "text/csv")
    assert obj["Metadata"].pop("korvane-version-token") and obj["Metadata"] == {"version": "2", "tags": "['a']"}
    meta = raw_s3.get_object(Bucket=bucket_name, Key="exports/report.csv.metadata.json")
    assert meta["Body"].read().decode() == json.dumps({"version": 2, "tags": ["a"]}, indent=2)
    assert meta["ContentType"] == "application/json"

    # found by the name it was uploaded under
    assert p.exists("exports/report.csv") is True and p.exists(key) is True
    info = p.get_file_info("exports/report.csv")
    assert info["path"] == "exports/report.csv" and info["size"] == obj["ContentLength"]
    assert info["metadata"] == {"version": 2, "tags": ["a"]}  # JSON values win over user-metadata text
    assert isinstance(info["modified"], float) and '"' not in info["etag"]

    out = tmp_path / "out" / "deep" / "report.csv"
    assert p.download_file("exports/report.csv", out) is True
    assert out.read_bytes() == source.read_bytes()
    assert list(private_tmp.iterdir()) == [] and os.listdir(out.parent) == ["report.csv"]

    assert p.delete_file("exports/report.csv") is True
    assert p.list_files() == [] and p.exists("exports/report.csv") is False
    assert raw_s3.list_objects_v2(Bucket=bucket_name).get("KeyCount") == 0


def test_empty_file_and_scrambling_restarts_per_chunk(make_s3, raw_s3, bucket_name, tmp_path):
    p = make_s3(enable_encryption=True, encryption_key="abc")  # chunk_size 8192
    src = tmp_path / "z.bin"
    src.write_bytes(b"\0" * 8194)
    assert p.upload_file(src, "z.bin") is True
    raw = raw_s3.get_object(Bucket=bucket_name, Key="z.bin.enc")["Body"].read()
    assert raw[8190:8194] == b"abab"  # byte 8192 meets key byte 0 again (no restart: b"abca")
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert p.upload_file(empty, "e") is True and p.download_file("e", tmp_path / "e.out") is True
    assert (tmp_path / "e.out").read_bytes() == b""
    c = make_s3(enable_compression=True)
    assert c.upload_file(empty, "e") is True
    assert gzip.decompress(raw_s3.get_object(Bucket=bucket_name, Key="e.gz")["Body"].read()) == b""


def test_switches_off_read_the_name_suffix(make_s3, raw_s3, bucket_name, tmp_path):
    data = b"model bytes " * 1000
    p = make_s3(encryption_key=KEY)
    raw_s3.put_object(Bucket=bucket_name, Key="a.pkl.gz", Body=gzip.compress(data))
    raw_s3.put_object(Bucket=bucket_name, Key="a.pkl.enc", Body=scramble(data, KEY.encode()))
    raw_s3.put_object(Bucket=bucket_name, Key="A.GZ", Body=b"not gzip")
    for name, want in [("a.pkl.gz", data), ("a.pkl.enc", data), ("A.GZ", b"not gzip")]:
        assert p.download_file(name, tmp_path / name) is True
        assert (tmp_path / name).read_bytes() == want
    assert make_s3().download_file("a.pkl.enc", tmp_path / "nokey") is False
    assert not (tmp_path / "nokey").exists()


def test_failed_downloads_leave_destination_and_temp_untouched(make_s3, raw_s3, bucket_name, tmp_path, private_tmp, s3_logs):
    dest = tmp_path / "keep.bin"
    dest.write_bytes(b"previous")
    p = make_s3()
    raw_s3.put_object(Bucket=bucket_name, Key="bad.gz", Body=b"\x1f\x8b" + b"garbage" * 100)
    c = make_s3(enable_compression=True)
    assert p.download_file("missing", dest) is False
    assert c.download_file("bad", dest) is False  # fetches bad.gz, which is no gzip stream
    assert make_s3(enable_encryption=True).download_file("bad", dest) is False  # no key
    assert dest.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["keep.bin", "systmp"]
    assert list(private_tmp.iterdir()) == []
    assert "Failed to download missing to " in s3_logs.text
    assert f"Failed to download bad to {dest}: Encryption key not provided" in s3_logs.text
    assert p.download_file("bad.gz", tmp_path) is False  # a directory is no destination
    # an emptied object is no gzip stream, whichever road reads it
    raw_s3.put_object(Bucket=bucket_name, Key="P.gz", Body=b"")
    for provider, name in ((c, "P"), (p, "P.gz")):
        assert provider.download_file(name, dest) is False
        assert s3_logs.records[-1].getMessage().endswith("Not a gzipped file (b'')")
    assert dest.read_bytes() == b"previous"


def test_upload_failures(make_s3, raw_s3, bucket_name, tmp_path, private_tmp, s3_logs):
    import datetime

    src = tmp_path / "m.bin"
    src.write_bytes(b"x" * 100)
    p = make_s3()
    assert p.upload_file(tmp_path / "nope", "n") is False
    assert f"Failed to upload {tmp_path / 'nope'} to n: Local file not found: {tmp_path / 'nope'}" in s3_logs.text
    for settings in ({"enable_encryption": True}, {"enable_encryption": True, "enable_compression": True}):
        assert make_s3(**settings).upload_file(src, "k") is False
        assert f"Failed to upload {src} to k: Encryption key not provided" in s3_logs.text
    assert make_s3(enable_encryption=True, encryption_key="k", chunk_size=0).upload_file(src, "k") is False
    assert list(private_tmp.iterdir()) == [] and os.listdir(tmp_path) == ["m.bin", "systmp"]
    assert p.list_files() == []
    # a value JSON cannot write: stored with its text as user metadata, no metadata object
    when = datetime.datetime(2024, 1, 2)
    assert p.upload_file(src, "d", {"when": when}) is True
    assert "Failed to save metadata for d: " in s3_logs.text
    user = raw_s3.head_object(Bucket=bucket_name, Key="d")["Metadata"]
    assert p.list_files() == ["d"] and user == {"when": str(when), "korvane-version-token": user["korvane-version-token"]}
    assert p.get_file_info("d")["metadata"] == {"when": str(when)}


def test_xor_transform_is_its_own_inverse(make_s3):
    p = make_s3(connect=False)
    data = bytes(range(256)) * 3
    once = p._xor_encrypt_decrypt(data, b"key")
    assert once == scramble(data, b"key", chunk=10**9) and p._xor_encrypt_decrypt(once, b"key") == data
    with pytest.raises(TypeError):
        p._xor_encrypt_decrypt("text", b"key")


@pytest.mark.parametrize("size", [0, 1, 1 << 20, 2 << 20, (2 << 20) + 1, (3 << 20) - 7])
def test_prepared_gzip_is_one_standard_stream_at_block_edges(make_s3, tmp_path, private_tmp, size):
    import shutil
    import zlib

    src = tmp_path / "w.bin"
    src.write_bytes((bytes(range(251)) * (size // 251 + 1))[:size])
    p = make_s3(connect=False, enable_compression=True)
    path, key = p._prepare_file_with_compression(src, "w.bin")
    assert key == "w.bin.gz" and path.name == "w.gz" and path.parent.parent == private_tmp
    raw = path.read_bytes()
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    assert d.decompress(raw) == src.read_bytes() and d.eof and d.unused_data == b""  # a single member
    shutil.rmtree(path.parent)


@pytest.mark.parametrize("comp", [False, True])
def test_downloads_during_uploads_get_one_whole_version(make_s3, tmp_path, comp):
    # large enough for ranged transfers, which fetch the parts of one version
    p = make_s3(enable_compression=comp)
    versions = [os.urandom(9_000_000), os.urandom(9_000_000)]
    sources = []
    for i, data in enumerate(versions):
        sources.append(tmp_path / f"v{i}")
        sources[-1].write_bytes(data)
    assert p.upload_file(sources[0], "m.bin")
    stop = threading.Event()

    def upload():
        i = 0
        while not stop.is_set():
            i += 1
            p.upload_file(sources[i % 2], "m.bin")

    got = []

    def download(k):
        out = tmp_path / f"out{k}"
        for _ in range(8):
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
    assert got.count(True) == len(got) == 32


def test_a_name_without_utf8_form_is_refused_in_pythons_words(make_s3, tmp_path, s3_logs):
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    src = tmp_path / "f.bin"
    src.write_bytes(b"x")
    bad = "m\ud800.bin"
    local = LocalStorageProvider({"base_path": str(tmp_path / "store")})
    s3_logs.set_level(logging.DEBUG, logger="korvane_ai.utils.disk_backend")
    for p in (make_s3(), make_s3(enable_compression=True), local):
        for call, answer in [(lambda: p.upload_file(src, bad, {"v": 1}), False),
                             (lambda: p.download_file(bad, tmp_path / "out"), False),
                             (lambda: p.delete_file(bad), False), (lambda: p.list_files(bad), []),
                             (lambda: p.get_file_info(bad), None), (lambda: p.create_directory(bad), False)]:
            s3_logs.clear()
            assert call() == answer
            line = s3_logs.records[-1].getMessage()
            assert line.endswith("codec can't encode character '\\ud800' in position 1: surrogates not allowed"), line
    assert make_s3().exists(bad) is False
    assert s3_logs.records[-1].getMessage().endswith("surrogates not allowed")
    assert not (tmp_path / "out").exists()
