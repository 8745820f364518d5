"""Object-storage provider: listings, information, deletion and directory markers."""
import pytest


@pytest.fixture
def small(tmp_path):
    f = tmp_path / "f.bin"
    f.write_bytes(b"12345")
    return f


def test_listing_is_a_sorted_text_prefix_without_metadata_objects(make_s3, small):
    p = make_s3()
    for key in ("models/b", "models-old/a", "models/a", "runs/a", "own.metadata.json"):
        assert p.upload_file(small, key, {"k": 1}) is True
    assert p.create_directory("runs") is True and p.create_directory("runs/") is True
    assert p.list_files("models") == ["models-old/a", "models/a", "models/b"]
    assert p.list_files("runs") == ["runs/", "runs/a"]
    assert p.list_files("") == ["models-old/a", "models/a", "models/b", "runs/", "runs/a"]
    assert p.list_files("nothing") == []
    assert p.get_file_info("runs/")["size"] == 0


def test_delete_removes_only_that_files_object_and_side_object(make_s3, small, s3_logs):
    plain = make_s3()
    # two unrelated files whose names differ by a stored-form suffix
    assert plain.upload_file(small, "a", {"n": "a"}) and plain.upload_file(small, "a.gz", {"n": "a.gz"})
    assert plain.upload_file(small, "a.enc") is True
    assert plain.delete_file("a") is True
    assert plain.list_files() == ["a.enc", "a.gz"]
    assert plain.get_file_info("a.gz")["metadata"] == {"n": "a.gz"}
    assert plain.delete_file("a") is False
    assert "File not found for deletion: a" in s3_logs.text

    packed = make_s3(enable_compression=True)
    assert packed.upload_file(small, "m", {"v": 1}) is True
    assert packed.list_files() == ["a.enc", "a.gz", "m.gz"]
    assert packed.delete_file("m") is True
    assert packed.list_files() == ["a.enc", "a.gz"]
    assert plain.get_file_info("m") is None


def test_file_info_details(make_s3, raw_s3, bucket_name, small, s3_logs):
    p = make_s3(enable_compression=True)
    assert p.upload_file(small, "m.bin", {"v": 1}) is True
    info = p.get_file_info("m.bin")
    assert list(info) == ["path", "size", "modified", "etag", "content_type", "storage_class", "metadata"]
    # a stored key asked for directly carries its user metadata only
    assert p.get_file_info("m.bin.gz")["metadata"] == {"v": "1"}
    assert p.get_file_info("nothing") is None and "nothing" not in s3_logs.text
    # a broken metadata object written with the object (its tie) is read, and fails the call
    tie = raw_s3.head_object(Bucket=bucket_name, Key="m.bin.gz")["Metadata"]["korvane-version-token"]
    raw_s3.put_object(Bucket=bucket_name, Key="m.bin.metadata.json", Body=b"\xff not json",
                      Metadata={"korvane-version-token": tie})
    assert p.get_file_info("m.bin") is None
    assert "Unexpected error getting file info for m.bin: " in s3_logs.text


def test_directory_markers(make_s3, raw_s3, bucket_name):
    p = make_s3()
    assert p.create_directory("") is True
    keys = [o["Key"] for o in raw_s3.list_objects_v2(Bucket=bucket_name)["Contents"]]
    assert keys == ["/"]
    assert raw_s3.get_object(Bucket=bucket_name, Key="/")["Body"].read() == b""
