"""Portfolio rows on the real server: the switch, the row, reused connections, failures."""
import datetime as dt
import logging

from korvane_ai.utils.results_tracker import PerformanceMonitor

LOGGER = "korvane_ai.utils.results_tracker"


def rows(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT balance, equity, margin, free_margin, timestamp, writer_pid FROM trading.portfolio "
                    "ORDER BY created_at, timestamp")
        return cur.fetchall()


def test_rows_follow_the_switch_and_reuse_one_connection(portfolio_db, monkeypatch, caplog):
    m = PerformanceMonitor()
    stamp = dt.datetime(2024, 5, 6, 7, 8, 9, 123456)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        m.update_balance(12000.0, stamp)
        m.update_balance(11000)
        monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "True ")
        m.update_balance(1)
        monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "TRUE")
        m.update_balance(13000.5)
    got = rows(portfolio_db)
    assert caplog.messages == []
    assert [r[:4] for r in got] == [(12000.0, 12000.0, 0.0, 12000.0), (11000.0, 11000.0, 0.0, 11000.0),
                                    (13000.5, 13000.5, 0.0, 13000.5)]
    assert got[0][4] == stamp and got[1][4] == m.equity_curve[1]["timestamp"]
    assert len({r[5] for r in got}) == 1  # one server connection served every update
    assert len(m.equity_curve) == 4


def test_failures_are_logged_and_the_update_stands(portfolio_db, monkeypatch, caplog):
    m = PerformanceMonitor()
    monkeypatch.setenv("POSTGRES_PORT", "1")  # nothing listens there
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        m.update_balance(10500)
    assert len(m.equity_curve) == 1 and m.current_balance == 10500.0
    assert len(caplog.messages) == 1 and caplog.messages[0].startswith("Failed to save portfolio to database: ")
    monkeypatch.undo()


def test_a_dropped_connection_is_replaced(portfolio_db, caplog):
    m = PerformanceMonitor()
    m.update_balance(1.0)
    with portfolio_db.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(writer_pid) FROM trading.portfolio")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        m.update_balance(2.0)
    assert caplog.messages == [] and [r[0] for r in rows(portfolio_db)] == [1.0, 2.0]


def test_a_bad_timestamp_is_logged_and_nothing_is_written(portfolio_db, caplog):
    m = PerformanceMonitor()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        m.update_balance(3.0, "not a time")
        m.update_balance(4.0)
    assert len(caplog.messages) == 1 and caplog.messages[0].startswith("Failed to save portfolio to database: ")
    assert [r[0] for r in rows(portfolio_db)] == [4.0]
