"""Fixtures of the controller tests: the migrated test database with the service tables emptied,
and helpers to read an answer."""
import json
import threading
import time

import pytest


@pytest.fixture
def service_db(pg_env, pg_conn):
    """Database use on, with the service layer's tables emptied; answers the connection."""
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE users, models, training_sessions, backtest_sessions, prediction_requests, "
                    "market_data, symbols, timeframes CASCADE")
    return pg_conn


def body(response):
    """The JSON body of an answer, keys in their order."""
    return json.loads(response.body)


def answer(response):
    """(status, body) of an answer."""
    return response.status_code, body(response)


def lines(caplog, name, level=None):
    """Messages that the logger `name` wrote (at `level` when given)."""
    return [r.getMessage() for r in caplog.records
            if r.name == name and (level is None or r.levelname == level)]


def race(pg_conn, table, calls):
    """Run `calls` at once with `table` locked against writes until each waits on its insert, then
    let them go: every call passes its own checks before any of them writes.  Answers the results."""
    results = []
    pg_conn.autocommit = False
    pg_conn.cursor().execute(f"LOCK TABLE {table} IN EXCLUSIVE MODE")  # reads go on, writes wait
    threads = [threading.Thread(target=lambda c=c: results.append(c())) for c in calls]
    for t in threads:
        t.start()
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            with pg_conn.cursor() as cur:
                cur.execute("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                            "WHERE c.relname = %s AND NOT l.granted", (table,))
                if cur.fetchone()[0] >= len(calls):
                    break
            time.sleep(0.05)
    finally:
        pg_conn.commit()
        pg_conn.autocommit = True
    for t in threads:
        t.join(60)
    return results


@pytest.fixture
def make_model(service_db):
    """make_model(status="production", name=...): a stored catalogue model; answers its id as text."""
    from korvane_ai.model.catalog_records import ModelModel

    made = []

    def make(status="production", name=None):
        model = ModelModel(name=name or f"model-{len(made)}", version="1.0", type="classification",
                           framework="xgboost", status=status)
        assert model.save() is True
        made.append(model)
        return str(model.id)

    return make
