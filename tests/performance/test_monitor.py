"""PerformanceMonitor: construction, balance updates, trades, typed arguments."""
import datetime
import logging

import pytest

from korvane_ai.utils.results_tracker import PerformanceMetrics, PerformanceMonitor

LOGGER = "korvane_ai.utils.results_tracker"


def test_construction_defaults_and_log(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        m = PerformanceMonitor()
    assert (m.initial_balance, m.current_balance) == (10000.0, 10000.0)
    assert m.equity_curve == m.trades == m.daily_returns == m.metrics_history == []
    assert m.logger is logging.getLogger(LOGGER)
    assert caplog.messages == ["PerformanceMonitor initialized with balance: 10000.0"]
    five = PerformanceMonitor(5000)
    assert type(five.initial_balance) is float and five.current_balance == 5000.0


@pytest.mark.parametrize("call", [
    lambda: PerformanceMonitor("100"),
    lambda: PerformanceMonitor(None),
    lambda: PerformanceMonitor(1, 2),
    lambda: PerformanceMonitor(balance=1),
    lambda: PerformanceMonitor().update_balance("1"),
    lambda: PerformanceMonitor().add_trade(None),
    lambda: PerformanceMonitor().add_trade([("pnl", 1)]),
    lambda: PerformanceMonitor().add_trade({"pnl": 1}, 2),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_an_int_past_the_float_range_overflows_as_float_does():
    with pytest.raises(OverflowError):
        PerformanceMonitor(10**400)
    m = PerformanceMonitor()
    with pytest.raises(OverflowError):
        m.update_balance(10**400)
    m.initial_balance = 10**400  # read back from the attribute the same way
    with pytest.raises(OverflowError):
        m.update_balance(1.0)
    assert m.equity_curve == []


def test_returns_are_measured_from_the_initial_balance():
    m = PerformanceMonitor()
    before = datetime.datetime.now()
    for b in (10000, 10500, 10200):
        m.update_balance(b)
    after = datetime.datetime.now()
    assert [p["return"] for p in m.equity_curve] == [0.0, 0.05, 0.02]
    assert [list(p) for p in m.equity_curve] == [["timestamp", "balance", "return"]] * 3
    stamp = m.equity_curve[0]["timestamp"]
    assert stamp.tzinfo is None and before <= stamp <= after
    assert m.current_balance == 10200.0 and m.trades == [] and m.daily_returns == []
    m.update_balance(11000.0, "2024-03-01 10:00")
    assert m.equity_curve[-1]["timestamp"] == "2024-03-01 10:00"


def test_add_trade_records_per_trade_returns():
    m = PerformanceMonitor()
    trade = {"pnl": 5, "note": object()}
    m.update_balance(10000)
    m.add_trade(trade)
    assert m.trades[0] is trade and m.daily_returns == []
    m.update_balance(10500)
    m.add_trade({"pnl": 1})
    m.add_trade({"pnl": 2})
    assert m.daily_returns == [0.05, 0.05]
    m.update_balance(10290)
    m.add_trade({"pnl": -3})
    assert m.daily_returns[-1] == pytest.approx(-0.02, rel=1e-15)
    assert m.current_balance == 10290.0


def test_zero_bases_refuse_before_changing_anything():
    m = PerformanceMonitor(0)
    with pytest.raises(ZeroDivisionError):
        m.update_balance(100)
    assert m.current_balance == 0.0 and m.equity_curve == []

    m = PerformanceMonitor()
    m.update_balance(0)
    m.update_balance(50)
    with pytest.raises(ZeroDivisionError):
        m.add_trade({"pnl": 1})
    assert m.trades == [] and m.daily_returns == []
    m.equity_curve[-2] = {"timestamp": None}
    with pytest.raises(KeyError):
        m.add_trade({"pnl": 1})
    assert m.trades == []


def test_metrics_record():
    d = PerformanceMetrics().to_dict()
    assert list(d)[:3] == ["total_return", "annualized_return", "volatility"] and len(d) == 25
    assert d["max_drawdown_duration"] == 0 and type(d["max_drawdown_duration"]) is int
    assert all(type(v) is float for k, v in d.items() if k not in (
        "max_drawdown_duration", "total_trades", "winning_trades", "losing_trades",
        "consecutive_wins", "consecutive_losses"))
    assert PerformanceMetrics(0.5, sharpe_ratio=2.0) == PerformanceMetrics(total_return=0.5, sharpe_ratio=2.0)
    assert repr(PerformanceMetrics()).startswith("PerformanceMetrics(total_return=0.0, annualized_return=0.0")


def test_a_subclass_writer_is_called_with_the_point():
    seen = []

    class Recording(PerformanceMonitor):
        def _save_portfolio_to_database(self, balance, timestamp):
            seen.append((balance, timestamp))

    m = Recording()
    m.update_balance(10500, "t1")
    assert seen == [(10500.0, "t1")] and type(seen[0][0]) is float
    with pytest.raises(TypeError):
        PerformanceMonitor()._save_portfolio_to_database("x", None)
