"""The REST service over the migrated test database: the application the
package serves, a TestClient on it, the same application served by uvicorn as
korvane-serve starts it, and users with API keys made through the records."""
import os
import socket
import subprocess
import sys
import time

import httpx
import pytest

from korvane_ai.model.account_records import UserModel


@pytest.fixture
def service_db(pg_env, pg_conn, monkeypatch):
    """An empty service layer: no users, keys, models, sessions or requests."""
    monkeypatch.delenv("KORVANE_AI_DEV_TOKEN", raising=False)
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE users, api_keys, models, training_sessions, backtest_sessions, "
                    "prediction_requests CASCADE")
    return pg_conn


@pytest.fixture(scope="session")
def app():
    from korvane_ai.webapp import create_app

    return create_app()


@pytest.fixture
def client(app, service_db):
    from fastapi.testclient import TestClient

    with TestClient(app) as c:
        yield c


class Account:
    """A user of the service with an API key and the bearer header that carries it."""

    def __init__(self, username, role="user"):
        self.user = UserModel.create_user(username, f"{username}@example.com", "pw-" + username, role)
        assert self.user is not None
        self.key = self.user.create_api_key("tests")
        self.id = str(self.user.id)
        self.headers = {"Authorization": f"Bearer {self.key}"}


@pytest.fixture
def accounts(service_db):
    """accounts(name, role="user") -> Account."""
    return Account


@pytest.fixture
def alice(accounts):
    return accounts("alice")


@pytest.fixture
def bob(accounts):
    return accounts("bob")


@pytest.fixture
def admin(accounts):
    return accounts("root", "admin")


@pytest.fixture
def catalogue(client, alice):
    """make(status="production", owner=alice, **fields) -> a model created through POST /models."""
    counter = iter(range(1, 10_000))

    def make(status="production", owner=None, **fields):
        body = {"name": f"model-{next(counter)}", "version": "1.0", "type": "classification",
                "framework": "xgboost", "status": status, **fields}
        r = client.post("/models", json=body, headers=(owner or alice).headers)
        assert r.status_code == 201, r.text
        return r.json()["data"]

    return make


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """korvane-serve in a child process on a free port, its output in log_path;
    `options` follow the defaults on its command line."""

    def __init__(self, env, log_path, *options):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
                 "--port", str(self.port), "--migrate", "--log-level", "warning", *options],
                env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(self.url + "/openapi.json", timeout=1).status_code == 200:
                    return
            except httpx.TransportError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("korvane-serve did not come up: " + self.log())
            time.sleep(0.2)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:  # a frozen server does not take SIGTERM
            self.proc.kill()
            self.proc.wait(timeout=30)


@pytest.fixture
def server(service_db, tmp_path):
    """The URL of korvane-serve on the test database; its output goes to tmp_path / "server.log"."""
    served = Served(dict(os.environ), tmp_path / "server.log")
    try:
        yield served.url
    finally:
        served.stop()
