"""Shared fixtures: a private PostgreSQL database per test run, moto's S3 server
and a loopback webhook sink.

The server is found through KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD
(defaults: 127.0.0.1, 5432, postgres, empty).  A database with a random name
is created for the run and dropped at the end, so tests never touch a user's
data; while the fixture is active the POSTGRES_* variables point at it.  Its
schema is the package's own: the migrations shipped in korvane_ai/migrations,
applied through MigrationManager.
"""
import http.server
import json
import logging
import os
import socket
import threading
import uuid

import pytest


def _admin_params():
    return dict(
        host=os.environ.get("KORVANE_TEST_PG_HOST", "127.0.0.1"),
        port=os.environ.get("KORVANE_TEST_PG_PORT", "5432"),
        user=os.environ.get("KORVANE_TEST_PG_USER", "postgres"),
        password=os.environ.get("KORVANE_TEST_PG_PASSWORD", ""),
    )


@pytest.fixture(scope="session")
def pg_admin_params():
    """Connection settings of the test server (without a database name)."""
    return _admin_params()


@pytest.fixture(scope="session")
def pg_database():
    """Create a throw-away database; yields its connection settings."""
    psycopg2 = pytest.importorskip("psycopg2")
    params = _admin_params()
    name = "korvane_test_" + uuid.uuid4().hex[:12]
    try:
        admin = psycopg2.connect(dbname="postgres", **params)
    except psycopg2.OperationalError as exc:  # pragma: no cover - environment
        pytest.fail(f"no PostgreSQL server answers for the tests: {exc}")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    settings = dict(
        POSTGRES_HOST=params["host"],
        POSTGRES_PORT=str(params["port"]),
        POSTGRES_DB=name,
        POSTGRES_USER=params["user"],
        POSTGRES_PASSWORD=params["password"],
    )
    try:
        _migrate(settings)
        yield settings
    finally:
        with admin.cursor() as cur:
            cur.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = %s AND pid <> pg_backend_pid()",
                (name,),
            )
            cur.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


def _migrate(settings):
    from korvane_ai.database.schema_evolver import MigrationManager

    with pytest.MonkeyPatch.context() as mp:
        for key, value in settings.items():
            mp.setenv(key, value)
        mp.setenv("KORVANE_AI_ENABLE_DB", "true")
        manager = MigrationManager()
        try:
            applied = manager.migrate()
        finally:
            manager.db.close()
    if not applied:
        pytest.fail("the package's migrations did not apply to the test database")


@pytest.fixture
def pg_env(pg_database, monkeypatch):
    """POSTGRES_* point at the test database and database use is switched on."""
    for key, value in pg_database.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "true")
    return pg_database


@pytest.fixture
def pg_conn(pg_database):
    """A psycopg2 connection to the test database (autocommit)."""
    import psycopg2

    conn = psycopg2.connect(
        host=pg_database["POSTGRES_HOST"],
        port=pg_database["POSTGRES_PORT"],
        dbname=pg_database["POSTGRES_DB"],
        user=pg_database["POSTGRES_USER"],
        password=pg_database["POSTGRES_PASSWORD"],
    )
    conn.autocommit = True
    try:
        yield conn
    finally:
        conn.close()


@pytest.fixture
def refused_port():
    """A loopback port that refuses connections for the test: bound here, never listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def models_db(pg_env, pg_conn):
    """Database use on, with models.model_metadata and models.predictions emptied;
    answers the connection."""
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE models.model_metadata, models.predictions")
    return pg_conn


@pytest.fixture
def failing_table(pg_conn):
    """refuse(table): from then on every row written to `table` is refused (a
    constraint no row meets), until the test ends; the schema is left as it was."""
    refused = []

    def refuse(table):
        with pg_conn.cursor() as cur:
            cur.execute(f"ALTER TABLE {table} ADD CONSTRAINT korvane_test_refuse CHECK (false) NOT VALID")
        refused.append(table)

    yield refuse
    with pg_conn.cursor() as cur:
        for table in refused:
            cur.execute(f"ALTER TABLE {table} DROP CONSTRAINT IF EXISTS korvane_test_refuse")


@pytest.fixture
def tables_holding(pg_conn):
    """tables_holding(text): the tables (schema.table) of the test database with a row
    whose text form contains `text`."""

    def find(text):
        with pg_conn.cursor() as cur:
            cur.execute("SELECT table_schema, table_name FROM information_schema.tables "
                        "WHERE table_type = 'BASE TABLE' "
                        "AND table_schema NOT IN ('pg_catalog', 'information_schema')")
            found = []
            for schema, table in cur.fetchall():
                cur.execute(f'SELECT count(*) FROM "{schema}"."{table}" t WHERE strpos(t::text, %s) > 0', (text,))
                if cur.fetchone()[0]:
                    found.append(f"{schema}.{table}")
            return found

    return find


# --- loopback services -------------------------------------------------------


@pytest.fixture(scope="session")
def moto_endpoint():
    """URL of moto's S3 server, one for the run (tests make buckets of their own names)."""
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.WARNING)  # moto's request lines
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}"
    finally:
        server.stop()


class _Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 - http.server naming
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((dict(self.headers), json.loads(body)))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def webhook_sink(monkeypatch):
    """A loopback HTTP server that records the JSON bodies posted to it (webhooks may target it)."""
    monkeypatch.setenv("KORVANE_AI_WEBHOOK_ALLOW_PRIVATE", "1")
    server = http.server.HTTPServer(("127.0.0.1", 0), _Sink)
    server.received = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}/hook"
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


class Relay:
    """A loopback TCP relay in front of the test database, whose mode the test sets:
    forward() relays; silent() is a dead backend behind a load balancer: the relayed
    connections are cut, and new ones are accepted and never answered; down() is an
    outage the client sees at once: the relayed connections are cut and the port
    refuses new ones (for good).  lose_reply() drops the answer to one statement;
    hold_reply() holds the answer to one statement until release()."""

    def __init__(self, host, port):
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.mode = "forward"
        self.relayed = []  # sockets of relayed connections, both ends
        self.held = []  # connections accepted while silent
        self.marker = None  # lose_reply(): the text of the statement whose answer is dropped
        self.reply_lost = threading.Event()
        self.hold = None  # hold_reply(): texts that the statement whose answer is held all holds
        self.reply_held = threading.Event()
        self.gate = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.mode == "silent":
                    self.held.append(near)
                    continue
            try:
                far = socket.create_connection(self.target)
            except OSError:
                near.close()
                continue
            with self.lock:
                if self.mode != "forward":  # went silent or down meanwhile
                    near.close()
                    far.close()
                    continue
                self.relayed += [near, far]
            losing = []  # set once this connection carried the marked statement
            holding = []  # set once it carried the statement whose answer is held
            threading.Thread(target=self._pump, args=(near, far, losing, holding, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(far, near, losing, holding, False), daemon=True).start()

    def _pump(self, src, dst, losing=(), holding=(), to_server=False):
        answer = b""
        try:
            while data := src.recv(65536):
                hold = self.hold
                if to_server and hold is not None and all(m in data for m in hold):
                    with self.lock:
                        if self.hold is not None:
                            self.hold = None
                            holding.append(True)  # before the statement goes on
                elif holding and not to_server:
                    holding.clear()
                    self.reply_held.set()
                    self.gate.wait(60)
                marker = self.marker
                if to_server and marker is not None and marker in data:
                    with self.lock:
                        if self.marker is not None:
                            self.marker = None
                            losing.append(True)  # before the statement goes on: its answer is held
                elif losing and not to_server:
                    # Held until the server said it is ready for the next query (ReadyForQuery,
                    # after the commit of a lone statement), then the connection is cut unread.
                    answer += data
                    if answer[-6:-1] == b"Z\x00\x00\x00\x05":
                        self.reply_lost.set()
                        break
                    continue
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):  # one side ended: so does the other
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @staticmethod
    def _cut(sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        sockets.clear()

    def lose_reply(self, marker):
        """The next statement whose text holds `marker` (bytes) runs on the server, alone in its
        transaction and so committed; its answer is dropped and that connection cut before the
        client reads any of it (reply_lost is set then)."""
        with self.lock:
            self.reply_lost.clear()
            self.marker = marker

    def hold_reply(self, *texts):
        """The next statement whose text holds every one of `texts` (bytes) runs on the server
        at once; its answer waits in the relay (reply_held is set then) until release()."""
        with self.lock:
            self.reply_held.clear()
            self.gate.clear()
            self.hold = texts

    def release(self):
        self.gate.set()

    def forward(self):
        with self.lock:
            self.mode = "forward"
            self._cut(self.held)

    def silent(self):
        with self.lock:
            self.mode = "silent"
            self._cut(self.relayed)

    def down(self):
        with self.lock:
            self.mode = "down"
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept, stops listening
        self.listener.close()
        with self.lock:
            self._cut(self.relayed)
            self._cut(self.held)

    def close(self):
        self.gate.set()
        if self.mode != "down":
            self.down()


@pytest.fixture
def db_relay(pg_database):
    """A Relay in front of the test database, forwarding until the test says otherwise."""
    relay = Relay(pg_database["POSTGRES_HOST"], pg_database["POSTGRES_PORT"])
    try:
        yield relay
    finally:
        relay.close()
