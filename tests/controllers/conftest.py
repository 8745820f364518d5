"""Fixtures of the controller tests: the migrated test database with the service tables emptied,
and helpers to read an answer."""
import json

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
