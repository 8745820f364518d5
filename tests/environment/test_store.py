"""The position store against a real PostgreSQL database."""
import logging

import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import make_env, position



@pytest.fixture
def tables(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE trading.orders, trading.positions")
    return pg_conn


def rows(conn, sql):
    with conn.cursor() as cur:
        cur.execute(sql)
        return cur.fetchall()


def test_opened_position_and_its_order_are_stored(tables, monkeypatch):
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "True")
    env = make_env()
    env._open_position("short", 100.0)
    stored = env.positions[0]
    env._save_position_to_database(stored)
    env._save_position_to_database(position("long", current=120.0, stop_loss=None))
    pos = rows(tables, "SELECT id, symbol, side, quantity, entry_price, current_price, pnl, stop_loss, "
                       "take_profit, status FROM trading.positions ORDER BY created_at")
    assert pos[0][1:] == ("default", "SHORT", 1000.0, stored.entry_price, 100.0, 0.0, stored.stop_loss,
                          stored.take_profit, "OPEN")
    assert pos[1][2] == "LONG" and pos[1][7:9] == (None, None)
    orders = rows(tables, "SELECT position_id, symbol, order_type, side, quantity, price, status "
                          "FROM trading.orders ORDER BY created_at")
    assert orders == [(pos[0][0], "default", "MARKET", "SHORT", 1000.0, stored.entry_price, "FILLED"),
                      (pos[1][0], "default", "MARKET", "LONG", 1000.0, 100.0, "FILLED")]


@pytest.mark.parametrize("switch", [None, "false", "1", "yes", " true"])
def test_switch_off_writes_and_logs_nothing(tables, monkeypatch, caplog, switch):
    if switch is None:
        monkeypatch.delenv("KORVANE_AI_ENABLE_DB")
    else:
        monkeypatch.setenv("KORVANE_AI_ENABLE_DB", switch)
    env = BaseEnvironment({})
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env._save_position_to_database(position())
    assert caplog.messages == [] and rows(tables, "SELECT count(*) FROM trading.positions") == [(0,)]


def test_failures_are_logged_and_store_nothing(tables, monkeypatch, caplog, failing_table):
    env = BaseEnvironment({})
    with caplog.at_level(logging.ERROR, logger="korvane_ai.trading_arena"):
        env._save_position_to_database(position(side=None))  # fails before the first insert
        failing_table("trading.orders")
        env._save_position_to_database(position())  # the order insert fails: the position row rolls back
        monkeypatch.setenv("POSTGRES_PORT", "1")
        monkeypatch.setenv("POSTGRES_PASSWORD", "do-not-log-me")
        env._save_position_to_database(position())
    assert len(caplog.messages) == 3
    assert all(m.startswith("Failed to save position to database: ") for m in caplog.messages)
    assert not any("do-not-log-me" in m for m in caplog.messages)
    assert rows(tables, "SELECT count(*) FROM trading.positions") == [(0,)]


def test_failure_log_keeps_the_first_line_of_the_database_error(tables, monkeypatch, caplog):
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "true")
    with tables.cursor() as cur:
        cur.execute("ALTER TABLE trading.positions ADD CONSTRAINT no_rows CHECK (quantity < 0)")
    with caplog.at_level(logging.ERROR, logger="korvane_ai.trading_arena"):
        BaseEnvironment({})._save_position_to_database(position(size=7781.5))
    assert caplog.messages == [
        'Failed to save position to database: new row for relation "positions" violates check constraint "no_rows"']
