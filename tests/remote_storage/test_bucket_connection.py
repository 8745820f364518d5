"""Object-storage provider: settings, connecting, bucket test and creation."""
import subprocess
import sys

import pytest

from korvane_ai.utils.bucket_backend import S3StorageProvider


def test_defaults_and_settings_taken_as_given():
    p = S3StorageProvider()
    assert (p.bucket_name, p.region, p.use_ssl, p.endpoint_url, p.chunk_size) == ("korvane-models", "us-east-1", True, None, 8192)
    assert (p.enable_compression, p.enable_encryption, p.s3_client, p.bucket_exists) == (False, False, None, False)
    assert p.get_storage_type() == "s3" and p.get_bucket_info() is None
    assert S3StorageProvider({"s3_bucket": None}).bucket_name is None
    assert S3StorageProvider({"s3_endpoint": ""}).get_storage_type() == "s3"
    assert S3StorageProvider({"s3_endpoint": "http://x"}).get_storage_type() == "minio"
    with pytest.raises(TypeError):
        S3StorageProvider([("s3_bucket", "x")])


def test_module_loads_without_boto3():
    code = (
        "import sys; sys.modules['boto3'] = None\n"
        "from korvane_ai.utils import bucket_backend as b\n"
        "assert b.BOTO3_AVAILABLE is False and b.boto3 is None and b.ClientError is Exception\n"
        "try:\n    b.S3StorageProvider()\nexcept b.StorageException as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "boto3 is required for S3 storage provider"


@pytest.mark.parametrize("settings, env, ok", [
    ({"s3_access_key": "a", "s3_secret_key": "b"}, {}, True),
    ({"s3_access_key": "a"}, {"MINIO_SECRET_KEY": "b"}, True),
    ({"s3_access_key": ""}, {"AWS_ACCESS_KEY_ID": "", "MINIO_ACCESS_KEY": "a", "AWS_SECRET_ACCESS_KEY": "b"}, True),
    ({"s3_access_key": "a"}, {}, False),
    ({}, {"AWS_ACCESS_KEY_ID": "a"}, False),
])
def test_credentials_from_settings_then_environment(s3_settings, monkeypatch, s3_logs, settings, env, ok):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY"):
        monkeypatch.delenv(name, raising=False)
    base = {k: v for k, v in s3_settings.items() if k not in ("s3_access_key", "s3_secret_key")}
    p = S3StorageProvider({**base, **settings})
    for k, v in env.items():  # read at connect time, not at construction
        monkeypatch.setenv(k, v)
    assert p.connect() is ok
    if not ok:
        assert p.s3_client is None
        assert "Unexpected error connecting to S3/MinIO: AWS credentials or MinIO credentials not provided" in s3_logs.text
    else:
        assert "Successfully connected to MinIO" in s3_logs.text
        assert p.access_key == settings.get("s3_access_key")  # found keys are not stored back


def test_missing_bucket_is_created_and_described(make_s3, raw_s3, bucket_name, s3_logs):
    p = make_s3()
    assert f"Created bucket: {bucket_name}" in s3_logs.text
    raw_s3.head_bucket(Bucket=bucket_name)
    assert p.get_bucket_info() == {"bucket_name": bucket_name, "region": "us-east-1", "versioning": None,
                                   "endpoint": p.endpoint_url, "storage_type": "minio"}
    raw_s3.put_bucket_versioning(Bucket=bucket_name, VersioningConfiguration={"Status": "Enabled"})
    first = p.s3_client
    assert p.connect() is True and p.s3_client is not first  # a new client, bucket tested again
    assert p.get_bucket_info()["versioning"] == "Enabled"
    assert p.disconnect() is True and (p.s3_client, p.bucket_exists) == (None, False)
    assert S3StorageProvider().disconnect() is True


@pytest.mark.parametrize("region", ["us-east-1", "eu-west-1", None])
def test_aws_road_creates_bucket_in_its_region(moto_endpoint, bucket_name, monkeypatch, raw_s3, s3_logs, region):
    # No endpoint in the settings: the client library finds the store through AWS_ENDPOINT_URL_S3.
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    p = S3StorageProvider({"s3_bucket": bucket_name, "s3_region": region, "s3_access_key": "a", "s3_secret_key": "b",
                           "s3_use_ssl": False})
    assert p.get_storage_type() == "s3"
    assert p.connect() is True, s3_logs.text
    assert "Successfully connected to AWS S3" in s3_logs.text
    location = raw_s3.get_bucket_location(Bucket=bucket_name).get("LocationConstraint")
    assert location == (region if region == "eu-west-1" else None)
    assert p.get_bucket_info()["region"] == region  # the store's constraint, else the configured region


def test_connect_is_false_when_bucket_cannot_be_created(make_s3, s3_logs):
    p = make_s3(connect=False, s3_bucket="xy")
    assert p.connect() is False
    assert "Failed to create bucket xy: " in s3_logs.text
    assert p.bucket_exists is False and p.upload_file(__file__, "x") is False


def test_unreachable_endpoint_is_no_connection(s3_logs):
    import socket

    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    p = S3StorageProvider({"s3_endpoint": f"http://127.0.0.1:{port}", "s3_access_key": "a", "s3_secret_key": "b"})
    assert p.connect() is False
    assert "Unexpected error checking bucket: " in s3_logs.text


def test_not_connected_answers_without_contacting_the_store(s3_settings, tmp_path, s3_logs):
    p = S3StorageProvider(s3_settings)
    assert (p.exists("a"), p.list_files(), p.get_file_info("a"), p.delete_file("a"), p.create_directory("d")) == (
        False, [], None, False, False)
    assert s3_logs.text == ""
    assert p.upload_file(tmp_path / "missing", "a") is False
    assert p.download_file("a", tmp_path / "out" / "a") is False
    assert s3_logs.text.count("S3 client not connected or bucket not available") == 2
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError):
        p.exists(None)
    with pytest.raises(TypeError):
        p.upload_file(tmp_path / "a", "a", metadata=[("v", 1)])
