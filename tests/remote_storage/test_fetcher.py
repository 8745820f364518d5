"""Remote model loader: local paths, HTTP(S) with retries, the cache, and the cloud fetchers."""
import hashlib
import logging
import os
import time
import types

import pytest

from korvane_ai.utils import remote_fetcher as rf
from korvane_ai.utils.remote_fetcher import URLModelLoader

from .conftest import free_port

MiB = 1048576


def settings(cache_dir, **over):
    values = dict(url_timeout=5, url_retries=3, url_chunk_size=8192, cache_dir=str(cache_dir), enable_cache=True,
                  cache_expiry=24)
    values.update(over)
    return types.SimpleNamespace(persistence=types.SimpleNamespace(**values))


@pytest.fixture
def cache(tmp_path):
    return tmp_path / "cache"


@pytest.fixture
def loader(cache):
    return URLModelLoader(settings(cache))


@pytest.fixture
def fetch_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="korvane_ai.utils.remote_fetcher")
    return caplog


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "korvane_ai.utils.remote_fetcher"]


@pytest.fixture
def no_sleep(monkeypatch):
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    return pauses


def entry(cache, url):
    return cache / (hashlib.md5(url.encode()).hexdigest() + ".models")


def test_local_paths_and_bad_input(loader, tmp_path, cache, fetch_logs, monkeypatch):
    model = tmp_path / "m.models"
    model.write_bytes(b"m")
    monkeypatch.chdir(tmp_path)
    assert loader.load_model_from_url(str(model)) == str(model)
    assert loader.load_model_from_url("./m.models") == "m.models"
    assert loader.load_model_from_url("file://" + str(model), password="ignored") == str(model)
    for url in ("FILE://" + str(model), "file:///nope/m.models"):
        with pytest.raises(FileNotFoundError, match="Local file not found: " + url):
            loader.load_model_from_url(url)
    with pytest.raises(ValueError, match="Unsupported URL scheme: ftp"):
        loader.load_model_from_url("ftp://host/m.bin")
    with pytest.raises(TypeError):
        loader.load_model_from_url(b"http://x")
    with pytest.raises(TypeError):
        loader.load_model_from_url("http://x", password=1)
    assert lines(fetch_logs) == [] and os.listdir(cache) == []
    defaults = URLModelLoader({"persistence": {"cache_dir": "elsewhere"}})  # a plain map has no section
    assert str(defaults.cache_dir) == "cache" and defaults.persistence_config.url_retries == 3


def test_http_download_is_cached_and_served_until_expiry(loader, http_servers, cache, fetch_logs, no_sleep):
    body = os.urandom(3 * MiB)
    http_servers.route("/m.bin", body)
    url = http_servers.url("/m.bin")
    got = loader.load_model_from_url(url)
    assert got == str(entry(cache, url)) and open(got, "rb").read() == body  # the entry, no temp file
    done = [t for t in lines(fetch_logs) if t.startswith("Successfully downloaded")]
    assert done == [f"Successfully downloaded model to: {got}"]  # the file that stays, not the renamed one
    progress = [t for t in lines(fetch_logs) if t.startswith("Download progress")]
    assert progress == ["Download progress: 33.3%", "Download progress: 66.7%", "Download progress: 100.0%"]
    assert loader.load_model_from_url(url) == got and http_servers.hits("/m.bin") == 1
    assert lines(fetch_logs)[-1] == f"Using cached model: {got}"
    info = loader.get_cache_info()
    assert (info["file_count"], info["total_size_bytes"], info["total_size_mb"], info["files"]) == (
        1, 3 * MiB, 3.0, [os.path.basename(got)])

    old = time.time() - 24 * 3600 - 5
    os.utime(got, (old, old))
    http_servers.route("/m.bin", b"fresh")
    assert open(loader.load_model_from_url(url), "rb").read() == b"fresh"
    assert "Cache expired, downloading fresh copy" in lines(fetch_logs)
    # a failed refresh keeps the stale entry
    os.utime(got, (old, old))
    http_servers.route("/m.bin", b"", status=503)
    with pytest.raises(Exception, match="after 3 attempts"):
        loader.load_model_from_url(url)
    assert open(got, "rb").read() == b"fresh" and no_sleep == [1, 2]
    loader.clear_cache()
    assert os.listdir(cache) == [] and lines(fetch_logs)[-1] == "Cache cleared successfully"


def test_progress_every_mib_whatever_the_chunk_size(cache, http_servers, fetch_logs):
    http_servers.route("/p.bin", b"x" * (2 * MiB + 10))
    URLModelLoader(settings(cache, url_chunk_size=1000)).load_model_from_url(http_servers.url("/p.bin"))
    assert [t for t in lines(fetch_logs) if t.startswith("Download progress")] == [
        "Download progress: 50.0%", "Download progress: 100.0%"]
    http_servers.route("/n.bin", b"y" * (2 * MiB), with_length=False)
    fetch_logs.clear()
    path = URLModelLoader(settings(cache)).load_model_from_url(http_servers.url("/n.bin"))
    assert os.path.getsize(path) == 2 * MiB and not any(t.startswith("Download progress") for t in lines(fetch_logs))


def test_without_cache_every_request_downloads(cache, http_servers):
    http_servers.route("/c.bin", b"abc")
    ld = URLModelLoader(settings(cache, enable_cache=False))
    a, b = (ld.load_model_from_url(http_servers.url("/c.bin")) for _ in range(2))
    assert a != b and a.endswith(".models") and os.path.dirname(a) == str(cache)
    assert ld.get_cache_info()["file_count"] == 2


def test_connection_errors_never_carry_the_signed_query(cache, fetch_logs, no_sleep):
    import traceback

    port = free_port()  # nothing listens there
    url = f"http://127.0.0.1:{port}/m.bin?X-Amz-Signature=TOPSECRET&X-Amz-Credential=AKIDSECRET"
    with pytest.raises(Exception) as err:
        URLModelLoader(settings(cache)).load_model_from_url(url)
    warnings = [t for t in lines(fetch_logs) if t.startswith("Download attempt")]
    assert len(warnings) == 3 and all("url: /m.bin?*** " in w for w in warnings)
    texts = lines(fetch_logs) + traceback.format_exception(err.value)
    assert "SECRET" not in "\n".join(texts)
    assert str(err.value).startswith(f"Failed to download from http://127.0.0.1:{port}/m.bin?*** after 3 attempts: ")


@pytest.mark.parametrize("status, attempts", [(404, 1), (403, 1), (500, 3), (429, 3)])
def test_only_failures_that_can_pass_are_retried(loader, http_servers, cache, fetch_logs, no_sleep, status, attempts):
    path = f"/s{status}.bin"
    http_servers.route(path, b"no", status=status)
    url = http_servers.url(path) + "?sig=TOPSECRET"
    with pytest.raises(Exception) as err:
        loader.load_model_from_url(url)
    assert type(err.value) is Exception
    assert str(err.value).startswith(f"Failed to download from {http_servers.url(path)}?*** after {attempts} attempts: ")
    assert http_servers.hits(path) == attempts and len(no_sleep) == attempts - 1
    warnings = [t for t in lines(fetch_logs) if t.startswith("Download attempt")]
    assert [w.split(" failed")[0] for w in warnings] == [f"Download attempt {n}" for n in range(1, attempts + 1)]
    assert "TOPSECRET" not in "\n".join(lines(fetch_logs)) + str(err.value)
    assert os.listdir(cache) == []


def test_slow_answers_time_out_and_are_retried(cache, http_servers, no_sleep):
    http_servers.route("/slow.bin", b"late", delay=1.5)
    ld = URLModelLoader(settings(cache, url_timeout=0.3, url_retries=2))
    with pytest.raises(Exception, match="after 2 attempts"):
        ld.load_model_from_url(http_servers.url("/slow.bin"))
    assert no_sleep == [1] and os.listdir(cache) == []


def test_https_with_a_trusted_self_signed_certificate(loader, http_servers, monkeypatch, no_sleep):
    http_servers.route("/t.bin", b"secure")
    url = http_servers.url("/t.bin", tls=True)
    with pytest.raises(Exception, match="after 1 attempts"):  # an unverifiable certificate is not retried
        loader.load_model_from_url(url)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(http_servers.cert))
    assert open(loader.load_model_from_url(url), "rb").read() == b"secure"


# --- cloud stores -------------------------------------------------------------


@pytest.fixture
def s3_env(moto_endpoint, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "test-access")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "test-secret")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")


def test_s3_fetcher(s3_env, raw_s3, bucket_name, cache, fetch_logs):
    raw_s3.create_bucket(Bucket=bucket_name)
    raw_s3.put_object(Bucket=bucket_name, Key="team/a.bin", Body=b"s3 model")
    ld = URLModelLoader(settings(cache))
    url = f"s3://{bucket_name}//team/a.bin?version=2"
    assert open(ld.load_model_from_url(url), "rb").read() == b"s3 model"
    assert f"Downloading model from S3: s3://{bucket_name}/team/a.bin" in lines(fetch_logs)
    assert lines(fetch_logs)[-1] == f"Successfully downloaded model from S3 to: {entry(cache, url)}"
    assert os.listdir(cache) == [entry(cache, url).name]
    with pytest.raises(Exception, match="^Failed to download from S3: ") as err:
        ld.load_model_from_url(f"s3://{bucket_name}/missing.bin")
    assert type(err.value) is Exception and os.listdir(cache) == [entry(cache, url).name]
    ld.s3_client = None
    with pytest.raises(Exception, match="S3 client not available. Install boto3 and configure AWS credentials."):
        ld._download_s3("s3://b/k")
    assert ld.load_model_from_url(url) == str(entry(cache, url))  # the cache answers without a client


def test_gcs_fetcher(gcs_emulator, monkeypatch, cache, fetch_logs):
    from google.cloud import storage

    monkeypatch.setenv("STORAGE_EMULATOR_HOST", "http://" + gcs_emulator)
    client = storage.Client(project="test")
    client.create_bucket("models-gcs")
    client.bucket("models-gcs").blob("a%20b.bin").upload_from_string(b"gcs model")
    ld = URLModelLoader(settings(cache))
    assert ld.gcs_client is not None
    assert open(ld.load_model_from_url("gs://models-gcs/a%20b.bin"), "rb").read() == b"gcs model"
    with pytest.raises(Exception, match="^Failed to download from GCS: "):
        ld.load_model_from_url("gs://models-gcs/missing.bin")
    assert len(os.listdir(cache)) == 1
    ld.gcs_client = None
    with pytest.raises(Exception, match="Google Cloud Storage client not available"):
        ld._download_gcs("gs://models-gcs/a.bin")


def test_azure_fetcher(azurite, monkeypatch, cache, fetch_logs):
    from azure.storage.blob import BlobServiceClient

    service = BlobServiceClient.from_connection_string(azurite)
    service.create_container("models")
    body = os.urandom(5 * MiB)
    service.get_blob_client("models", "team/a.bin").upload_blob(body)
    ld = URLModelLoader(settings(cache))
    assert ld.azure_client is None
    monkeypatch.delenv("AZURE_STORAGE_CONNECTION_STRING", raising=False)
    with pytest.raises(Exception, match="^Failed to download from Azure: AZURE_STORAGE_CONNECTION_STRING "
                                        "environment variable not set$"):
        ld.load_model_from_url("azure://devstoreaccount1.blob/models/team/a.bin")
    assert os.listdir(cache) == []
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", azurite)
    got = ld.load_model_from_url("azure://devstoreaccount1.blob/models/team/a.bin")
    assert open(got, "rb").read() == body
    assert "Downloading model from Azure: azure://devstoreaccount1/models/team/a.bin" in lines(fetch_logs)
    with pytest.raises(Exception, match="^Failed to download from Azure: "):
        ld.load_model_from_url("azure://devstoreaccount1/models/missing.bin")
    assert os.listdir(cache) == [os.path.basename(got)]
    with pytest.raises(IndexError):
        ld.load_model_from_url("azure://acct")


def test_module_flags_and_clients():
    assert rf.BOTO3_AVAILABLE and rf.GOOGLE_CLOUD_AVAILABLE and rf.AZURE_AVAILABLE
    assert rf.ClientError.__module__.startswith("botocore")
