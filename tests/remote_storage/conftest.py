"""Real services on loopback for the object-storage, manager and loader tests.

A plain and a TLS HTTP server (self-signed certificate made here), Azurite
(installed by scripts/setup.sh under .tools/) and gcp-storage-emulator; each is
started once per session and stopped at the end.  moto's S3 server
(moto_endpoint) comes from tests/conftest.py.
"""
import datetime
import http.server
import logging
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

KEY = "k\u00e9y"  # non-ASCII: the key length counts UTF-8 bytes (4)


def scramble(data: bytes, key: bytes, chunk: int = 8192) -> bytes:
    """Reference keyed scrambling: byte j XOR key[(j mod chunk) mod len(key)]."""
    arr = np.frombuffer(data, dtype=np.uint8)
    idx = (np.arange(arr.size) % chunk) % len(key)
    return (arr ^ np.frombuffer(key, dtype=np.uint8)[idx]).tobytes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_port(port, proc=None, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"service exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing answers on port {port}")


# For scripts run by run_isolated: runs `body` in a forked child, which always exits.
IN_CHILD = """
import os

def in_child(body):
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid
"""


def run_isolated(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter (its own session) and answers the JSON of
    its last output line; a hang fails the test and the whole group is killed."""
    import json
    import signal

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), AWS_EC2_METADATA_DISABLED="true")
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        _, err = proc.communicate()
        pytest.fail(f"no answer within {timeout} s: a process hung\n{err}")
    assert proc.returncode == 0, err
    return json.loads(out.splitlines()[-1])


# --- the storage manager's log lines ----------------------------------------


@pytest.fixture
def hub_logs(caplog):
    """The storage manager's log lines from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="korvane_ai.utils.persistence_hub")
    return caplog


def hub_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "korvane_ai.utils.persistence_hub"]


# --- S3 (moto) ---------------------------------------------------------------


@pytest.fixture
def bucket_name():
    return "kv-" + uuid.uuid4().hex[:20]


@pytest.fixture
def s3_settings(moto_endpoint, bucket_name):
    return {
        "s3_endpoint": moto_endpoint,
        "s3_bucket": bucket_name,
        "s3_access_key": "test-access",
        "s3_secret_key": "test-secret",
        "s3_use_ssl": False,
    }


@pytest.fixture
def make_s3(s3_settings):
    """A connected provider on a fresh bucket; keyword arguments override settings."""
    from korvane_ai.utils.bucket_backend import S3StorageProvider

    def make(connect=True, **overrides):
        p = S3StorageProvider({**s3_settings, **overrides})
        if connect:
            assert p.connect() is True
        return p

    return make


@pytest.fixture
def raw_s3(moto_endpoint):
    """A plain boto3 client on the moto server, to look at stored objects."""
    import boto3

    return boto3.client(
        "s3", endpoint_url=moto_endpoint, aws_access_key_id="test-access", aws_secret_access_key="test-secret",
        region_name="us-east-1",
    )


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system temporary directory, private to the test, to find leftovers."""
    import tempfile

    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


@pytest.fixture
def s3_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="korvane_ai.utils.bucket_backend")
    return caplog


# --- HTTP and HTTPS ----------------------------------------------------------


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}  # path -> (status, body, with_length, delay)
    hits = {}

    def do_GET(self):  # noqa: N802
        path = self.path.split("?")[0]
        _Handler.hits[path] = _Handler.hits.get(path, 0) + 1
        status, body, with_length, delay = _Handler.routes.get(path, (404, b"missing", True, 0))
        if delay:
            threading.Event().wait(delay)  # not time.sleep, which tests may stub
        self.send_response(status)
        if with_length:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
            self.close_connection = True

    def log_message(self, *args):
        pass


def _self_signed(tmp):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(key, hashes.SHA256())
    )
    cert_file, key_file = tmp / "cert.pem", tmp / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


class HttpServers:
    def __init__(self, tmp):
        self.cert, key = _self_signed(tmp)
        self.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.tls.socket = ctx.wrap_socket(self.tls.socket, server_side=True)
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (self.plain, self.tls)]
        for t in self.threads:
            t.start()

    def url(self, path, tls=False):
        server = self.tls if tls else self.plain
        return f"{'https' if tls else 'http'}://127.0.0.1:{server.server_address[1]}{path}"

    def route(self, path, body=b"", status=200, with_length=True, delay=0):
        _Handler.routes[path] = (status, body, with_length, delay)
        _Handler.hits.pop(path, None)

    def hits(self, path):
        return _Handler.hits.get(path, 0)

    def close(self):
        for s in (self.plain, self.tls):
            s.shutdown()
            s.server_close()


@pytest.fixture(scope="session")
def http_servers(tmp_path_factory):
    servers = HttpServers(tmp_path_factory.mktemp("tls"))
    try:
        yield servers
    finally:
        servers.close()


# --- Azure (Azurite) and Google Cloud Storage (gcp-storage-emulator) ---------

AZURITE_ACCOUNT = "devstoreaccount1"
AZURITE_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="


@pytest.fixture(scope="session")
def azurite(tmp_path_factory):
    """Connection string of a running Azurite blob service."""
    script = ROOT / ".tools" / "node_modules" / "azurite" / "dist" / "src" / "blob" / "main.js"
    node = shutil.which("node")
    if not script.exists() or node is None:
        pytest.fail("Azurite is not installed: run scripts/setup.sh")
    port = free_port()
    work = tmp_path_factory.mktemp("azurite")
    proc = subprocess.Popen(
        [node, str(script), "--blobHost", "127.0.0.1", "--blobPort", str(port), "--location", str(work),
         "--silent", "--skipApiVersionCheck", "--loose"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        wait_port(port, proc)
        yield (f"DefaultEndpointsProtocol=http;AccountName={AZURITE_ACCOUNT};AccountKey={AZURITE_KEY};"
               f"BlobEndpoint=http://127.0.0.1:{port}/{AZURITE_ACCOUNT};")
    finally:
        stop(proc)


@pytest.fixture(scope="session")
def gcs_emulator():
    """host:port of a running gcp-storage-emulator (in-memory)."""
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "gcp_storage_emulator", "start", "--host", "127.0.0.1", "--port", str(port),
         "--in-memory"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        wait_port(port, proc)
        yield f"127.0.0.1:{port}"
    finally:
        stop(proc)
