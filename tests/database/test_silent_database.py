"""A database that accepts connections and never answers (a dead backend behind a
load balancer, played by a relay the test controls): every connection the package
opens gives up within the connect timeout, and the connections it keeps carry TCP
keepalives and a user timeout."""
import json
import os
import socket
import subprocess
import sys

import pytest

# Each site that opens a connection: (imports, the call, what the call answers when
# it cannot connect: the error it raises or its documented failure answer).  The
# call runs in a child process, so a hang fails the test instead of stalling the suite.
SITES = {
    "record query": ("from korvane_ai.model.account_records import UserModel",
                     "UserModel.raw_query('SELECT 1')", "OperationalError"),
    "DatabaseConnection": ("from korvane_ai.database.connection import DatabaseConnection",
                           "DatabaseConnection().execute_query('SELECT 1')", "OperationalError"),
    "API key store": ("from korvane_ai.utils.credential_registry import APIKeyManager",
                      "APIKeyManager().validate_api_key('some-key')", "None"),
    "korvane-migrate status": ("from korvane_ai.database.schema_evolver import main", "main(['status'])", "1"),
    "facade": ("import logging; from korvane_ai.conductor import KorvaneAIFramework as F; "
               "fw = F.__new__(F); fw.logger = logging.getLogger('facade')",
               "fw._load_model_metadata('m')", "None"),
    "backtest engine": ("from korvane_ai.modules.replay_engine import BacktestEngine",
                        "BacktestEngine().list_backtests('m', 'completed')", "OperationalError"),
    "position store": ("from korvane_ai.trading_arena import BaseEnvironment; env = BaseEnvironment({})",
                       "env._save_position_to_database(None)", "None"),
    "performance tracking": ("from korvane_ai.utils.results_tracker import PerformanceMonitor; "
                             "m = PerformanceMonitor()", "m._save_portfolio_to_database(1.0, None)", "None"),
}

CHILD = """
import json, logging, sys, time
logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
{setup}
started = time.monotonic()
try:
    answer = repr({call})
except Exception as e:
    answer = type(e).__name__ + ": " + str(e)
print(json.dumps({{"seconds": time.monotonic() - started, "answer": answer}}))
"""


def run_against(relay, site, **settings):
    """Run a site's call in a child process pointed at the relay: (seconds, answer, stderr)."""
    setup, call, _ = SITES[site]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_AI_DB_")}
    env.update(POSTGRES_PORT=str(relay.port), KORVANE_AI_ENABLE_DB="true", **settings)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD.format(setup=setup, call=call)],
                              env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{site}: still waiting on the silent database after 60 s")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    return out["seconds"], out["answer"], done.stderr


@pytest.mark.parametrize("site", SITES)
def test_every_site_gives_up_within_the_connect_timeout(pg_env, db_relay, site):
    db_relay.silent()
    seconds, answer, log = run_against(db_relay, site, KORVANE_AI_DB_CONNECT_TIMEOUT="2")
    assert answer.split(":")[0] == SITES[site][2], (answer, log)
    assert "timeout expired" in answer + log, (answer, log)  # libpq's words for the connect timeout
    assert 1.5 < seconds < 6, (seconds, answer)


def test_default_connect_timeout_is_seconds(pg_env, db_relay):
    db_relay.silent()
    seconds, answer, _ = run_against(db_relay, "record query")
    assert answer.startswith("OperationalError: ") and "timeout expired" in answer, answer
    assert 4 < seconds < 10, seconds


def held_tcp_options(port):
    """Keepalive and user-timeout options of this process's TCP sockets connected to `port`."""
    found = []
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            s = socket.socket(fileno=os.dup(fd))
        except OSError:
            continue
        with s:
            try:
                if s.type != socket.SOCK_STREAM or s.getpeername()[1] != port:
                    continue
            except (OSError, IndexError):
                continue
            found.append((s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                          *(s.getsockopt(socket.IPPROTO_TCP, o) for o in
                            (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT, socket.TCP_USER_TIMEOUT))))
    return found


def test_kept_connections_notice_a_vanished_peer(pg_env, db_relay, monkeypatch):
    from korvane_ai.database.connection import DatabaseConnection
    from korvane_ai.model.account_records import UserModel
    from korvane_ai.model.base_model import close_connections
    from korvane_ai.utils.credential_registry import APIKeyManager

    monkeypatch.setenv("POSTGRES_PORT", str(db_relay.port))
    monkeypatch.setenv("KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT", "12")
    db = DatabaseConnection()
    keys = None
    try:
        assert UserModel.raw_query("SELECT 1 AS one") == [{"one": 1}]  # its connection stays in the pool
        db.connect()
        keys = APIKeyManager()._get_connection()
        # probes after 6 s idle, every 1 s, 6 of them; unacknowledged data for 12 s ends it
        assert held_tcp_options(db_relay.port) == [(1, 6, 1, 6, 12000)] * 3
    finally:
        db.close()
        if keys is not None:
            keys.close()
        close_connections()


GUARDS = ("connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
          "tcp_user_timeout")


@pytest.mark.parametrize("settings, config, expected", [
    ({}, {}, ("5", "1", "15", "3", "5", "30000")),
    ({"KORVANE_AI_DB_CONNECT_TIMEOUT": "3", "KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT": "7"}, {},
     ("3", "1", "3", "1", "4", "7000")),
    ({"KORVANE_AI_DB_CONNECT_TIMEOUT": "0", "KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT": "0"}, {},
     (None,) * 6),  # libpq's own behaviour
    ({}, {"connect_timeout": 9, "keepalives_idle": "20"}, ("9", "1", "20", "3", "5", "30000")),
    ({}, {"dsn": "connect_timeout=9 tcp_user_timeout=0"}, ("9", "1", "15", "3", "5", "0")),
], ids=["defaults", "settings", "off", "db_config entries win", "dsn entries win"])
def test_key_store_connection_keywords(pg_env, monkeypatch, settings, config, expected):
    from korvane_ai.utils.credential_registry import APIKeyManager

    monkeypatch.delenv("KORVANE_AI_DB_CONNECT_TIMEOUT", raising=False)
    monkeypatch.delenv("KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT", raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    given = dict(host=pg_env["POSTGRES_HOST"], port=pg_env["POSTGRES_PORT"], database=pg_env["POSTGRES_DB"],
                 user=pg_env["POSTGRES_USER"], password=pg_env["POSTGRES_PASSWORD"], **config)
    snapshot = dict(given)
    conn = APIKeyManager(given)._get_connection()
    try:
        params = conn.get_dsn_parameters()
    finally:
        conn.close()
    assert tuple(params.get(k) for k in GUARDS) == expected, params
    assert given == snapshot  # db_config is only read


@pytest.mark.parametrize("name", ["KORVANE_AI_DB_CONNECT_TIMEOUT", "KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT"])
@pytest.mark.parametrize("value", ["", "abc", "-1", "1.5", " 5", "2147484", "\udcff"])
def test_bad_settings_are_named(pg_env, monkeypatch, name, value):
    from korvane_ai.database.connection import DatabaseConnection
    from korvane_ai.model.account_records import UserModel
    from korvane_ai.model.base_model import close_connections

    monkeypatch.setenv(name, value)
    close_connections()  # so the record query opens a connection
    for attempt in (lambda: UserModel.raw_query("SELECT 1"), lambda: DatabaseConnection().connect()):
        with pytest.raises(ValueError, match=f"^{name} must be a whole number of seconds from 0 to 2147483, not "):
            attempt()
