"""The object-storage provider and the remote model loader in a forked child:
its requests go over connections of its own, never over the parent's
kept-alive ones.

moto's server closes every connection after its answer, so a small HTTP/1.1
server that keeps them open stands for the store here; it notes the client
port of each request.  Each scenario runs in a fresh interpreter that forks; a
hang fails the test through the time-out, and the process group is killed."""
import http.server
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest


BODY = b"stored model"


class KeepAlive(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections stay open between requests

    def answer(self, with_body):
        # the bucket and the objects named "there-..." exist
        key = self.path.split("?")[0].strip("/").partition("/")[2]
        self.server.seen.append((key, self.client_address[1]))
        found = key == "" or key.startswith("there-")
        self.send_response(200 if found else 404)
        self.send_header("Content-Length", str(len(BODY)) if found and key else "0")
        if found:
            self.send_header("ETag", '"0"')
        self.end_headers()
        if with_body and found and key:
            self.wfile.write(BODY)

    def do_HEAD(self):  # noqa: N802 - http.server naming
        self.answer(False)

    def do_GET(self):  # noqa: N802
        self.answer(True)

    def log_message(self, *args):
        pass


@pytest.fixture
def store():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KeepAlive)
    server.daemon_threads = True
    server.seen = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


# Each scenario asks about "there-parent" before the fork, "there-child" (and a
# missing object) in the child, then "there-again" in the parent.
SCRIPTS = {
    "provider": """
        from korvane_ai.utils.bucket_backend import S3StorageProvider
        p = S3StorageProvider({"s3_endpoint": ENDPOINT, "s3_bucket": "kept-alive", "s3_access_key": "a",
                               "s3_secret_key": "s", "s3_use_ssl": False})
        assert p.connect()
        ask = lambda name: p.exists(name)
        missing = lambda: p.exists("missing-child")
    """,
    "loader": """
        import types
        from korvane_ai.utils.remote_fetcher import URLModelLoader
        os.environ.update(AWS_ENDPOINT_URL_S3=ENDPOINT, AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="s",
                          AWS_DEFAULT_REGION="us-east-1")
        ld = URLModelLoader(types.SimpleNamespace(persistence=types.SimpleNamespace(
            url_timeout=5, url_retries=1, url_chunk_size=8192, cache_dir=sys.argv[1], enable_cache=False,
            cache_expiry=24)))
        ask = lambda name: open(ld.load_model_from_url("s3://kept-alive/" + name), "rb").read() == BODY
        def missing():
            try:
                ld.load_model_from_url("s3://kept-alive/missing-child")
                return True
            except Exception:
                return False
    """,
}

FORK = """
assert ask("there-parent")
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    answer = [ask("there-child"), missing()]
    os.write(w, json.dumps(answer).encode())
    sys.exit(0)
os.close(w)
with os.fdopen(r) as pipe:
    child = json.loads(pipe.read())
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": child, "exit": os.waitstatus_to_exitcode(status), "parent": ask("there-again")}))
"""


@pytest.mark.parametrize("client", SCRIPTS)
def test_a_forked_child_talks_to_the_store_over_its_own_connections(store, client, tmp_path):
    head = f"import json, os, sys\nENDPOINT = 'http://127.0.0.1:{store.server_address[1]}'\nBODY = {BODY!r}\n"
    code = head + textwrap.dedent(SCRIPTS[client]) + FORK
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), AWS_EC2_METADATA_DISABLED="true")
    proc = subprocess.Popen([sys.executable, "-c", code, str(tmp_path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        out = None
    if out is None:
        pytest.fail(f"no answer within 120 s: a process hung\n{err}")
    assert proc.returncode == 0, err
    assert json.loads(out.splitlines()[-1]) == {"child": [True, False], "exit": 0, "parent": True}
    ports = {}
    for key, port in store.seen:
        ports.setdefault(key.split("-")[-1], set()).add(port)
    assert ports["child"] and not ports["child"] & ports["parent"]  # none of the parent's connections
    assert ports["again"] <= ports["parent"]  # the parent goes on over its own
