"""The application served by uvicorn, as korvane-serve starts it: a request
held up in the database does not hold up the others."""
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid

import httpx
import psycopg2
import pytest

from korvane_ai.webapp import main

from .conftest import Served, free_port


def test_slow_request_does_not_delay_another(server, pg_database, alice, catalogue):
    model = catalogue()
    blocker = psycopg2.connect(host=pg_database["POSTGRES_HOST"], port=pg_database["POSTGRES_PORT"],
                               dbname=pg_database["POSTGRES_DB"], user=pg_database["POSTGRES_USER"],
                               password=pg_database["POSTGRES_PASSWORD"])
    slow = {}
    try:
        with blocker.cursor() as cur:
            cur.execute("LOCK TABLE models IN ACCESS EXCLUSIVE MODE")  # held until the commit below

        def read_model():
            started = time.monotonic()
            slow["response"] = httpx.get(f"{server}/models/{model['id']}", timeout=60)
            slow["seconds"] = time.monotonic() - started

        t = threading.Thread(target=read_model)
        t.start()
        time.sleep(0.5)
        assert t.is_alive()  # waiting on the lock
        started = time.monotonic()
        fast = httpx.get(f"{server}/users/profile/me", headers=alice.headers, timeout=10)
        fast_seconds = time.monotonic() - started
        assert fast.status_code == 200 and fast.json()["data"]["id"] == alice.id
        assert fast_seconds < 2.0 and t.is_alive()
        time.sleep(0.5)
    finally:
        blocker.commit()
        blocker.close()
    t.join(timeout=30)
    assert slow["response"].status_code == 200 and slow["response"].json()["data"]["id"] == model["id"]
    assert slow["seconds"] >= 1.0


def test_refusals_hold_from_the_next_request(server, accounts, catalogue):
    # the served process has just let each key in; another process then withdraws it
    import datetime

    from korvane_ai.model.api_key_model import ApiKeyModel

    model = catalogue()

    def expire(account):
        key = ApiKeyModel.find_active(account.key)
        key.expires_at = datetime.datetime.now() - datetime.timedelta(seconds=1)
        return key.save()

    withdrawals = {"revoked": lambda a: ApiKeyModel.find_active(a.key).revoke(), "expired": expire,
                   "idle": lambda a: a.user.deactivate()}
    body = {"model_id": model["id"], "symbol_id": str(uuid.uuid4()), "timeframe_id": str(uuid.uuid4()),
            "input_data": {}}
    with httpx.Client(base_url=server, timeout=30) as http:
        for name, withdraw in withdrawals.items():
            account = accounts(name)
            assert http.post("/predictions", json=body, headers=account.headers).status_code == 201
            assert http.get("/users/profile/me", headers=account.headers).status_code == 200
            assert withdraw(account)
            for method, path, kw in [("POST", "/predictions", {"json": body}), ("GET", "/users/profile/me", {}),
                                     ("POST", "/predictions", {"content": "{"})]:
                r = http.request(method, path, headers=account.headers, **kw)
                assert (r.status_code, r.json()) == (401, {"detail": "Authentication failed"}), (name, path)


def test_migrate_needs_database_use(monkeypatch, capsys):
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "false")
    assert main(["--migrate", "--port", "1"]) == 1
    assert "KORVANE_AI_ENABLE_DB=true" in capsys.readouterr().err


@pytest.mark.parametrize("argv, status, stream, text", [
    (["--help"], 0, "out", "{critical,error,warning,info,debug}"),
    (["--log-level", "chatty"], 2, "err", "argument --log-level: invalid choice: 'chatty'"),
    (["--port", "http"], 2, "err", "argument --port: invalid port value: 'http'"),
    (["--port", "70000"], 2, "err", "argument --port: invalid port value: '70000'"),
])
def test_usage(capsys, argv, status, stream, text):
    assert main(argv) == status
    got = capsys.readouterr()
    assert text in getattr(got, stream), got


def test_stops_when_the_database_cannot_be_used(pg_env):
    env = dict(os.environ, POSTGRES_DB="korvane_no_such_database")
    done = subprocess.run(  # in a child: without the check it would serve
        [sys.executable, "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
         "--port", str(free_port())], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("korvane-serve: cannot use the database: ") and done.stderr.count("\n") == 1
    assert 'database "korvane_no_such_database" does not exist' in done.stderr


POOL = "KORVANE_AI_DB_POOL_SIZE must be a whole number from 1 to 262143, not "
TIMEOUT = "{} must be a whole number of seconds from 0 to 2147483, not "
TOKEN = "KORVANE_AI_DEV_TOKEN must be visible ASCII characters without blanks (what a bearer credential can carry)"
PORT = ("POSTGRES_PORT must be a whole number from 1 to 65535 (or a comma-separated list of them, one per host of "
        "POSTGRES_HOST), not ")
TEXT = "{} must be UTF-8 text (the database driver sends no other)"


@pytest.mark.parametrize("setting, value, line", [
    ("KORVANE_AI_DB_POOL_SIZE", "abc", POOL + "'abc'"),
    ("KORVANE_AI_DB_POOL_SIZE", "0", POOL + "'0'"),
    ("KORVANE_AI_DB_POOL_SIZE", "20 ", POOL + "'20 '"),
    ("KORVANE_AI_DB_POOL_SIZE", "262144", POOL + "'262144'"),
    ("KORVANE_AI_DB_CONNECT_TIMEOUT", "5s", TIMEOUT.format("KORVANE_AI_DB_CONNECT_TIMEOUT") + "'5s'"),
    ("KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT", "-1", TIMEOUT.format("KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT") + "'-1'"),
    ("KORVANE_AI_NUM_THREADS", "0", "KORVANE_AI_NUM_THREADS must be a positive whole number, not '0'"),
    ("KORVANE_AI_NUM_THREADS", "many", "KORVANE_AI_NUM_THREADS must be a positive whole number, not 'many'"),
    ("KORVANE_AI_DEV_TOKEN", "two words", TOKEN),
    ("KORVANE_AI_DEV_TOKEN", "t\u00f6ken", TOKEN),
    ("KORVANE_AI_DEV_TOKEN", "t\udcffken", TOKEN),  # a byte that is no UTF-8
    ("POSTGRES_PORT", "abc", PORT + "'abc'"),
    ("POSTGRES_PORT", "70000", PORT + "'70000'"),
    ("POSTGRES_PORT", "-5", PORT + "'-5'"),
    ("POSTGRES_USER", "k\udcffv", TEXT.format("POSTGRES_USER")),  # a byte that is no UTF-8
    ("POSTGRES_PASSWORD", "p\udcffw", TEXT.format("POSTGRES_PASSWORD")),  # and the password is not shown
])
def test_a_bad_setting_stops_it_before_serving(pg_env, monkeypatch, setting, value, line):
    # each setting a served request reads: served, a bad one would fail every such request
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
         "--port", str(port)], env=dict(os.environ, **{setting: value}),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while proc.poll() is None:
            try:
                httpx.get(f"http://127.0.0.1:{port}/openapi.json", timeout=1)
                pytest.fail(f"served with {setting}={value!r}")
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline
            time.sleep(0.2)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert (proc.returncode, out, err.count("\n")) == (1, "", 1), err
    assert err.startswith("korvane-serve: " + line) and setting in err, err  # the line names the setting
    from korvane_ai.webapp import create_app

    monkeypatch.setenv(setting, value)
    with pytest.raises(ValueError) as refused:  # an app (a worker's, a host's own) refuses it with the same line
        create_app()
    assert "korvane-serve: " + str(refused.value) + "\n" == err


# POSTGRES_HOST and POSTGRES_PORT ({h}, {p}: the test server's) and whether libpq takes them.
SERVER_FORMS = [
    ("{h}", " {p} ", True), ("{h}", "+{p}", True), ("{h}", "0{p}", True),
    ("{h},{h}", "{p}", True),  # one port for every host
    ("{h},{h}", "{p},{p}", True), ("{h},{h}", ",{p}", True),  # an empty one is the default port
    ("{h}", "abc", False), ("{h}", "99999", False), ("{h}", "-5", False), ("{h}", "0", False),
    ("{h}", "{p}x", False), ("{h}", "{p}.0", False), ("{h}", "1e3", False), ("{h}", "4294967296", False),
    ("{h}", "{p},{p}", False), ("{h},{h}", "{p},{p},{p}", False),
]


@pytest.mark.parametrize("hosts, ports, usable", SERVER_FORMS)
def test_create_app_judges_the_port_as_libpq_does_without_connecting(pg_env, monkeypatch, hosts, ports, usable):
    from korvane_ai.webapp import create_app

    hosts, ports = (v.format(h=pg_env["POSTGRES_HOST"], p=pg_env["POSTGRES_PORT"]) for v in (hosts, ports))
    try:  # what libpq makes of them
        psycopg2.connect(host=hosts, port=ports, dbname=pg_env["POSTGRES_DB"], user=pg_env["POSTGRES_USER"],
                         password=pg_env["POSTGRES_PASSWORD"], connect_timeout=10).close()
        connected = True
    except psycopg2.OperationalError as exc:
        assert "port" in str(exc), exc
        connected = False
    assert connected is usable
    monkeypatch.setenv("POSTGRES_HOST", hosts)
    monkeypatch.setenv("POSTGRES_PORT", ports)
    monkeypatch.setenv("POSTGRES_DB", "korvane_no_such_database")  # an app reaches the database lazily
    if usable:
        assert create_app().routes
    else:
        with pytest.raises(ValueError) as refused:
            create_app()
        assert str(refused.value) == PORT + repr(ports)


@pytest.fixture
def empty_db(pg_admin_params, monkeypatch):
    """A database of its own without the package's migrations; POSTGRES_* point at it."""
    name = "korvane_empty_" + uuid.uuid4().hex[:12]
    admin = psycopg2.connect(dbname="postgres", **pg_admin_params)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    monkeypatch.setenv("POSTGRES_HOST", pg_admin_params["host"])
    monkeypatch.setenv("POSTGRES_PORT", str(pg_admin_params["port"]))
    monkeypatch.setenv("POSTGRES_USER", pg_admin_params["user"])
    monkeypatch.setenv("POSTGRES_PASSWORD", pg_admin_params["password"])
    monkeypatch.setenv("POSTGRES_DB", name)
    try:
        yield name
    finally:
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s "
                        "AND pid <> pg_backend_pid()", (name,))
            cur.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


def test_warns_when_migrations_are_pending(empty_db):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
         "--port", str(port), "--log-level", "warning"],
        env=dict(os.environ), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while True:  # it serves all the same
            try:
                if httpx.get(f"http://127.0.0.1:{port}/openapi.json", timeout=1).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.2)
    finally:
        proc.terminate()
        output = proc.communicate(timeout=30)[0]
    assert " database migrations are not applied (korvane-migrate or korvane-serve --migrate applies them): " \
           "migration_20250101_000001_core_schema.sql, " in output, output


def test_burst_during_outage_is_answered(service_db, db_relay, alice, tmp_path):
    served = Served(dict(os.environ, POSTGRES_PORT=str(db_relay.port)), tmp_path / "server.log")
    try:
        db_relay.down()  # before any request: the burst meets every first use at once
        wrong = {"Authorization": f"Bearer {alice.key}x"}
        model = {"name": "m", "version": "1", "type": "classification", "framework": "xgboost"}
        kinds = {  # name: (method, path, request keywords, expected status)
            "key": ("GET", "/users/profile/me", {"headers": alice.headers}, 503),
            "wrong key": ("POST", "/models", {"headers": wrong, "json": model}, 503),
            "no key": ("POST", "/models", {"json": model}, 401),
            "register": ("POST", "/users/auth/register",
                         {"json": {"username": "u", "email": "u@example.com", "password": "pw"}}, 500),
            "login": ("POST", "/users/auth/login", {"json": {"username": "alice", "password": "x"}}, 500),
            "bad body": ("POST", "/users/auth/login", {"json": {"username": "alice"}}, 422),
        }
        burst = [name for name in kinds for _ in range(8)]
        start = threading.Barrier(len(burst))

        def send(name):
            method, path, kw, _ = kinds[name]
            start.wait()
            try:
                return httpx.request(method, served.url + path, timeout=30, **kw).status_code
            except httpx.TransportError as e:
                return repr(e)

        with concurrent.futures.ThreadPoolExecutor(len(burst)) as pool:
            answers = list(pool.map(send, burst))
        assert served.proc.poll() is None, served.log()
        expected = [kinds[name][3] for name in burst]
        assert answers == expected, served.log()[-4000:]
        # still serving after the burst
        assert httpx.get(served.url + "/openapi.json", timeout=10).status_code == 200
        assert "Authentication error: " in served.log()
    finally:
        served.stop()



def spawned_workers(pid):
    """The ids of the interpreters that pid spawned (multiprocessing's spawn_main), from /proc."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in map(int, f.read().split()):
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as c:
                        if b"spawn_main" in c.read():
                            found.append(child)
                except OSError:
                    pass
    return sorted(found)


def stop_within(served, sig, workers, seconds=15):
    served.proc.send_signal(sig)
    try:
        status = served.proc.wait(timeout=seconds)
    finally:
        served.stop()
    deadline = time.monotonic() + 5
    while (left := [p for p in workers if os.path.exists(f"/proc/{p}")]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status == 0 and left == [], (status, left, served.log()[-2000:])


def wait_for_workers(served, count):
    deadline = time.monotonic() + 30
    while len(workers := spawned_workers(served.proc.pid)) < count:
        assert time.monotonic() < deadline, served.log()
        time.sleep(0.1)
    return workers


def test_workers_serve_and_stop_together(service_db, alice, tmp_path):
    served = Served(dict(os.environ), tmp_path / "server.log", "--workers", "2")
    workers = []
    try:
        workers = wait_for_workers(served, 2)
        with httpx.Client(timeout=10) as c:  # the workers see the test database (alice lives there only)
            assert c.get(f"{served.url}/users/profile/me", headers=alice.headers).json()["data"]["id"] == alice.id

        def profile(_):
            with httpx.Client(timeout=10) as c:  # a connection of its own each
                r = c.get(f"{served.url}/users/profile/me", headers=alice.headers)
                return r.status_code, r.json()["data"]["id"]

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(profile, range(48)))
        assert answers == [(200, alice.id)] * 48
        assert spawned_workers(served.proc.pid) == workers  # none died on the way
    finally:
        stop_within(served, signal.SIGTERM, workers)


def worker_environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


@pytest.mark.parametrize("set_by_user, share", [
    ({}, str(max(1, len(os.sched_getaffinity(0)) // 8 // 2)).encode()),  # each worker its half of the threads
    ({"KORVANE_AI_NUM_THREADS": "3"}, b"3"),  # the user's count per process stays
    ({"OMP_NUM_THREADS": "5"}, None),  # the user fixed OpenMP's count: nothing added
])
def test_workers_get_their_share_of_the_cpus(service_db, tmp_path, set_by_user, share):
    env = {k: v for k, v in os.environ.items() if k not in ("KORVANE_AI_NUM_THREADS", "OMP_NUM_THREADS")}
    served = Served(dict(env, **set_by_user), tmp_path / "server.log", "--workers", "2")
    workers = []
    try:
        workers = wait_for_workers(served, 2)
        seen = [worker_environ(pid) for pid in workers]
        assert [e.get(b"KORVANE_AI_NUM_THREADS") for e in seen] == [share, share]
        if "OMP_NUM_THREADS" in set_by_user:
            assert [e.get(b"OMP_NUM_THREADS") for e in seen] == [b"5", b"5"]
    finally:
        stop_within(served, signal.SIGTERM, workers)


GUNICORN_APP = """
import json, os
from korvane_ai.webapp import create_app
app = create_app()
import torch
path = os.path.join(os.environ["REPORT_DIR"], str(os.getpid()))
with open(path + ".tmp", "w") as f:
    json.dump([os.environ.get("KORVANE_AI_NUM_THREADS"), torch.get_num_threads()], f)
os.rename(path + ".tmp", path)
"""


@pytest.mark.parametrize("options, env, expected", [
    # -w alone tells the app nothing: each worker keeps the package's count, asleep when idle
    (["-w", "2"], {}, [None, max(1, len(os.sched_getaffinity(0)) // 8)]),
    # gunicorn's WEB_CONCURRENCY: each worker its part
    ([], {"WEB_CONCURRENCY": "2"}, [str(max(1, len(os.sched_getaffinity(0)) // 8 // 2)),
                                    max(1, len(os.sched_getaffinity(0)) // 8 // 2)]),
])
def test_the_app_under_gunicorn(service_db, tmp_path, options, env, expected):
    (tmp_path / "served_app.py").write_text(GUNICORN_APP)
    reports = tmp_path / "reports"
    reports.mkdir()
    clean = {k: v for k, v in os.environ.items()
             if k not in ("KORVANE_AI_NUM_THREADS", "OMP_NUM_THREADS", "WEB_CONCURRENCY")}
    port = free_port()
    with open(tmp_path / "gunicorn.log", "wb") as log:
        proc = subprocess.Popen([sys.executable, "-m", "gunicorn", "-k", "uvicorn.workers.UvicornWorker",
                                 "-b", f"127.0.0.1:{port}", "--chdir", str(tmp_path), *options, "served_app:app"],
                                env=dict(clean, REPORT_DIR=str(reports), **env), stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 90
        while len(done := list(reports.glob("[0-9]*[0-9]"))) < 2:
            assert proc.poll() is None and time.monotonic() < deadline, (tmp_path / "gunicorn.log").read_text()
            time.sleep(0.2)
        seen = [json.loads(p.read_text()) for p in done]
        assert len(seen) == 2 and all(s == expected for s in seen), seen
        assert httpx.get(f"http://127.0.0.1:{port}/openapi.json", timeout=10).status_code == 200
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_workers_start_after_migrating_once(empty_db, tmp_path):
    env = dict(os.environ, KORVANE_AI_ENABLE_DB="true")
    served = Served(env, tmp_path / "server.log", "--workers", "3", "--log-level", "info")
    workers = []
    try:
        workers = wait_for_workers(served, 3)
        r = httpx.get(f"{served.url}/models", timeout=10)
        assert r.status_code == 200 and r.json()["data"] == [], r.text
        login = {"username": "nobody", "password": "pw"}
        assert httpx.post(f"{served.url}/users/auth/login", json=login, timeout=10).status_code == 401
        log = served.log()
        assert log.count("Starting migration batch 1 with ") == 1, log
        assert log.count("Migration migration_20250101_000001_core_schema executed successfully") == 1, log
        assert log.count("Started server process") == 3, log
        # a worker's own log line (an app logger at info), in the format the parent sets
        assert re.search(r"^\S+ \S+ INFO korvane_ai\.\S+: API Request: .*'login'", log, re.M), log
    finally:
        stop_within(served, signal.SIGINT, workers)


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5"])
def test_workers_must_be_a_positive_integer(capsys, value):
    assert main(["--workers", value]) == 2
    assert f"argument --workers: invalid workers value: '{value}'" in capsys.readouterr().err
