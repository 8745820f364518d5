"""Fixtures for the session and market data records: the migrated test database
with a catalogue model, a symbol and two timeframes, the record tables emptied."""
import uuid

import pytest


@pytest.fixture
def rec_db(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE market_data, prediction_requests, backtest_sessions, training_sessions, "
                    "symbols, timeframes, models CASCADE")
        cur.execute("INSERT INTO models (name, version, status) VALUES ('m', '1', 'production') RETURNING id")
        model_id = cur.fetchone()[0]
        cur.execute("INSERT INTO symbols (symbol, name) VALUES ('ABC', 'Abc Corp') RETURNING id")
        symbol_id = cur.fetchone()[0]
        cur.execute("INSERT INTO timeframes (name, minutes) VALUES ('1h', 60), ('1d', 1440) RETURNING id")
        hour, day = (r[0] for r in cur.fetchall())
    ids = dict(model=str(model_id), symbol=str(symbol_id), hour=str(hour), day=str(day))
    for value in ids.values():
        uuid.UUID(value)
    return ids
