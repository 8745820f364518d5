"""A process ends with its own exit status whatever its threads are doing.

Each case is a fresh interpreter whose daemon threads keep calling into the
package (database calls, uploads, pool waits, webhooks to a server that never
answers, downloads that never end) while the main thread leaves: the threads
are still inside those calls when the interpreter finalises.  All cases run
side by side, each with a time-out, so a hang fails instead of stalling.
"""
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHILD = textwrap.dedent(r"""
    import os, signal, sys, threading, time

    workload, way, work = sys.argv[1], sys.argv[2], sys.argv[3]
    slow_url, s3_endpoint = os.environ["SLOW_URL"], os.environ["S3_ENDPOINT"]

    def records():
        from korvane_ai.model.catalog_records import ModelModel
        return [lambda: ModelModel.where({"status": "active"}),
                lambda: ModelModel.raw_query("SELECT pg_sleep(0.02) AS nap")]

    def dbconn():
        from korvane_ai.database.connection import DatabaseConnection
        db = DatabaseConnection()
        return [lambda: db.execute_query("SELECT 1 AS one"),
                lambda: db.execute_command("SELECT pg_sleep(0.02)")]

    def upload():
        from korvane_ai.utils.disk_backend import LocalStorageProvider
        store = LocalStorageProvider({"base_path": os.path.join(work, "store"), "enable_compression": True,
                                      "enable_encryption": True, "encryption_key": "k"})
        src = os.path.join(work, "src.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(1 << 20) * 3)
        store.upload_file(src, "a.bin")
        def put(name):
            return lambda: store.upload_file(src, name) or sys.exit("upload failed")
        def get():
            return store.download_file("a.bin", os.path.join(work, "back.bin")) or sys.exit("download failed")
        return [put("a.bin"), put("b.bin"), get]

    def bucket():
        from korvane_ai.utils.bucket_backend import S3StorageProvider
        store = S3StorageProvider({"s3_endpoint": s3_endpoint, "s3_bucket": "kv-exit-" + str(os.getpid()),
                                   "s3_access_key": "test-access", "s3_secret_key": "test-secret",
                                   "s3_use_ssl": False})
        assert store.connect() is True
        src = os.path.join(work, "src.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(1 << 20))
        store.upload_file(src, "a.bin")
        return [lambda: store.upload_file(src, "b.bin") or sys.exit("upload failed"),
                lambda: store.download_file("a.bin", os.path.join(work, "back.bin")) or sys.exit("download failed")]

    def pool():
        from korvane_ai.utils.worker_pool import get_worker_pool
        tm = get_worker_pool()
        def one():
            tm.get_task_result(tm.submit_task(time.sleep, "nap", None, 0.05))
        return [one, one, lambda: tm.wait_for_all(timeout=0.5)]

    def webhook():
        from korvane_ai.modules.hook_dispatcher import CallbackManager
        hooks = CallbackManager({"webhook_allow_private": True, "webhook_timeout": 1})
        hooks.create_webhook(slow_url + "/hook", ["prediction"], None, None)
        def fire():
            hooks.trigger_prediction_callback("p", "m", {"action": "BUY"}, {})
            time.sleep(0.01)
        return [fire]

    def callbacks():  # pure Python run from inside a package call: the GIL changes hands there
        from korvane_ai.modules.hook_dispatcher import CallbackManager
        hooks = CallbackManager()
        hooks.register_callback("busy", lambda **_: sum(range(20000)), "epoch_end")
        def fire():
            hooks.trigger_callbacks("epoch_end", epoch=1)
            hooks.clear_history()
        return [fire]

    def download():
        import types
        from korvane_ai.utils.remote_fetcher import URLModelLoader
        loader = URLModelLoader(types.SimpleNamespace(persistence=types.SimpleNamespace(
            url_timeout=5, url_retries=1, url_chunk_size=1024, cache_dir=os.path.join(work, "cache"),
            enable_cache=False, cache_expiry=24)))
        return [lambda: loader.load_model_from_url(slow_url + "/model.bin")] * 2  # never ends

    calls = {"records": records, "dbconn": dbconn, "upload": upload, "bucket": bucket, "pool": pool,
             "webhook": webhook, "callbacks": callbacks, "download": download}[workload.split("@")[0]]()
    if workload.endswith("@fork"):
        for call in calls:  # the parent's connections and pools, inherited by the child
            call()
        child = os.fork()
        if child:
            code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
            os._exit(code if code >= 0 else 128 - code)

    leaving = threading.Event()
    started = []

    def loop(call):
        first = threading.Event()
        started.append(first)
        def run():
            while True:
                if workload == "download":
                    first.set()  # inside a download that never ends
                try:
                    call()
                except BaseException as e:
                    if leaving.is_set():
                        return  # refused once the exit has begun (a pool shut down): fine
                    print("background call failed:", repr(e), file=sys.stderr, flush=True)
                    os._exit(90)
                first.set()
        threading.Thread(target=run, daemon=True).start()

    for call in calls:
        loop(call)
    for first in started:
        if not first.wait(60):
            print("no background call returned", file=sys.stderr, flush=True)
            os._exit(91)
    time.sleep(0.3)  # the threads are busy again, inside their calls
    leaving.set()
    if way == "exit":
        sys.exit(3)
    if way == "raise":
        raise RuntimeError("unhandled on purpose")
    if way == "signal":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(5))
        os.kill(os.getpid(), signal.SIGTERM)
        while True:
            time.sleep(0.05)
    # way == "end": the script just ends
""")

EXPECTED = {"end": 0, "exit": 3, "raise": 1, "signal": 5}
WORKLOADS = ["records", "dbconn", "upload", "bucket", "pool", "webhook", "callbacks", "download", "records@fork",
             "dbconn@fork"]


class SlowServer:
    """Loopback HTTP that never finishes: a POST is never answered, a GET's body trickles for good."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.stopping = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                head = conn.recv(65536)
                if head.startswith(b"GET"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
                    while not self.stopping.wait(0.02):
                        conn.sendall(b"x" * 1024)
                else:
                    self.stopping.wait(60)
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.listener.close()


@pytest.fixture(scope="module")
def slow_server():
    server = SlowServer()
    try:
        yield server
    finally:
        server.close()


def test_exit_status_whatever_background_threads_do(pg_database, moto_endpoint, slow_server, tmp_path):
    env = dict(os.environ, **pg_database, KORVANE_AI_ENABLE_DB="true", SLOW_URL=slow_server.url,
               S3_ENDPOINT=moto_endpoint, KORVANE_AI_WEBHOOK_ALLOW_PRIVATE="1", PYTHONFAULTHANDLER="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    children = {}
    for workload in WORKLOADS:
        for way in EXPECTED:
            work = tmp_path / f"{workload}-{way}"
            work.mkdir()
            children[workload, way] = subprocess.Popen(
                [sys.executable, "-c", CHILD, workload, way, str(work)], env=env, cwd=work,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 240  # a loaded machine: all cases at once
    wrong = []
    for (workload, way), proc in children.items():
        try:
            _, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            _, err = proc.communicate()
            wrong.append(f"{workload} / {way}: still running at the time-out\n{err[-2000:]}")
            continue
        if proc.returncode != EXPECTED[way]:
            wrong.append(f"{workload} / {way}: exit status {proc.returncode}, not {EXPECTED[way]}\n{err[-2000:]}")
    assert not wrong, "\n\n".join(wrong)
