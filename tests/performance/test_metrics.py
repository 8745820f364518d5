"""calculate_metrics and its series helpers: the figures' vectors, fallbacks,
failures, and parity with the pandas/numpy formulas."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

from korvane_ai.utils.results_tracker import PerformanceMetrics, PerformanceMonitor

T0 = dt.datetime(2024, 1, 1, 9, 30)


def monitor(balances=(), days=None, trades=(), returns=None, initial=10000.0):
    m = PerformanceMonitor(initial)
    for i, b in enumerate(balances):
        m.update_balance(b, T0 + dt.timedelta(days=days[i] if days else i))
    for t in trades:
        m.add_trade(dict(t))
    if returns is not None:
        m.daily_returns = list(returns)
    return m


def test_return_statistics_vector():
    m = monitor([10000, 10100], trades=[{"pnl": 1}], returns=[0.02, -0.01, 0.03, -0.02])
    r = m.calculate_metrics()
    assert r.volatility == pytest.approx(0.3272613634390714, rel=1e-15)
    assert r.downside_deviation == pytest.approx(0.07937253933193772, rel=1e-15)
    assert r.var_95 == pytest.approx(-0.0185, rel=1e-14)
    assert r.cvar_95 == -0.02


def test_annualised_return_over_73_days():
    m = monitor([10000, 11000], days=[0, 73], trades=[{"pnl": 1000}])
    assert m.calculate_metrics().annualized_return == pytest.approx(0.61051, rel=1e-13)
    short = monitor([10000, 11000], days=[0, 0.9], trades=[{"pnl": 1000}])
    assert short.calculate_metrics().annualized_return == pytest.approx(0.1, rel=1e-15)


def test_drawdown_and_its_duration():
    m = monitor([100, 120, 90, 130, 117], days=[0, 2, 5, 9, 10], trades=[{"pnl": 1}], initial=100)
    r = m.calculate_metrics()
    assert r.max_drawdown == -0.25
    assert r.max_drawdown_duration == 7  # from the peak (day 2) to the recovery (day 9)
    assert r.calmar_ratio == pytest.approx(r.annualized_return / 0.25)
    assert r.recovery_factor == pytest.approx(0.17 / 0.25)
    no_recovery = monitor([100, 120, 90, 110], trades=[{"pnl": 1}], initial=100).calculate_metrics()
    assert no_recovery.max_drawdown == -0.25 and no_recovery.max_drawdown_duration == 0
    rising = monitor([100, 110, 120], trades=[{"pnl": 1}], initial=100).calculate_metrics()
    assert (rising.max_drawdown, rising.max_drawdown_duration, rising.calmar_ratio) == (0.0, 0, 0.0)

    df = pd.DataFrame(m.equity_curve)
    columns = list(df.columns)
    assert m._calculate_max_drawdown(df) == (-0.25, 7)
    assert m._calculate_max_drawdown(equity_df=df.head(1)) == (0.0, 0)
    assert list(df.columns) == columns


def test_trade_figures():
    trades = [{"pnl": 5}, {"pnl": 3}, {"pnl": 0}, {"pnl": -2}, {"pnl": -1, "duration": 4}, {"pnl": 4, "duration": 2}]
    m = monitor(trades=trades)
    r = m.calculate_metrics()
    assert (r.total_trades, r.winning_trades, r.losing_trades) == (6, 3, 2)
    assert (r.consecutive_wins, r.consecutive_losses) == (2, 3)
    assert (r.avg_win, r.avg_loss, r.profit_factor, r.risk_reward_ratio) == (4.0, 1.5, 4.0 / 1.5, 4.0 / 1.5)
    assert (r.best_trade, r.worst_trade, r.avg_trade_duration, r.win_rate) == (5, -2, 3.0, 0.5)
    assert m._calculate_consecutive_trades(pd.DataFrame(trades)) == (2, 3)
    assert m._calculate_consecutive_trades(trades_df=pd.DataFrame()) == (0, 0)


@pytest.mark.parametrize("trades, expect", [
    # no losing trade: the ratio of averages has no denominator
    ([{"pnl": 5}, {"pnl": 7}], dict(avg_loss=0.0, profit_factor=math.inf, risk_reward_ratio=0.0, avg_trade_duration=0.0)),
    # break-even trades only
    ([{"pnl": 0}] * 3, dict(winning_trades=0, losing_trades=0, win_rate=0.0, consecutive_losses=3,
                            profit_factor=math.inf, best_trade=0, worst_trade=0)),
    # a trade without pnl is counted, joins a losing streak and is skipped by the averages
    ([{"pnl": 10}, {"x": 1}, {"pnl": -4}], dict(total_trades=3, winning_trades=1, losing_trades=1, avg_win=10.0,
                                               avg_loss=4.0, best_trade=10, worst_trade=-4, consecutive_losses=2)),
])
def test_trade_fallbacks(trades, expect):
    r = monitor(trades=trades).calculate_metrics()
    assert {k: getattr(r, k) for k in expect} == expect


def test_return_fallbacks():
    one = monitor([10000, 10100], trades=[{"pnl": 1}]).calculate_metrics()
    assert (one.volatility, one.sharpe_ratio, one.sortino_ratio, one.var_95, one.cvar_95) == (0.0,) * 5
    up = monitor([10000, 10100], days=[0, 10], trades=[{"pnl": 1}], returns=[0.01, 0.02]).calculate_metrics()
    assert up.sortino_ratio == math.inf and up.downside_deviation == 0.0
    down = monitor([10000, 9900], days=[0, 10], trades=[{"pnl": 1}], returns=[0.01, 0.02]).calculate_metrics()
    assert down.sortino_ratio == 0.0
    single_neg = monitor([10000, 9900], days=[0, 10], trades=[{"pnl": 1}], returns=[0.01, -0.02]).calculate_metrics()
    assert (single_neg.downside_deviation, single_neg.sortino_ratio) == (0.0, 0.0)
    broke = monitor([10000, -5000], days=[0, 10], trades=[{"pnl": 1}]).calculate_metrics()
    assert broke.total_return == -1.5 and math.isnan(broke.annualized_return)


def test_history_and_failures():
    m = monitor([10000, 10500])
    assert m.calculate_metrics() == PerformanceMetrics() and m.metrics_history == []
    m.add_trade({"pnl": 500})
    r = m.calculate_metrics()
    (snap,) = m.metrics_history
    assert list(snap) == ["timestamp", "metrics"] and snap["metrics"] == r.to_dict()
    for attr, value, error in (("trades", [{"size": 1}], KeyError), ("initial_balance", 0.0, ZeroDivisionError),
                               ("trades", [{"pnl": "ten"}], TypeError)):
        bad = monitor([10000, 10500], trades=[{"pnl": 1}])
        setattr(bad, attr, value)
        with pytest.raises(error):
            bad.calculate_metrics()
        assert bad.metrics_history == []


def test_text_timestamps_of_a_restored_curve_are_read():
    m = monitor([10000, 11000], days=[0, 73], trades=[{"pnl": 1}])
    for p in m.equity_curve:
        p["timestamp"] = str(p["timestamp"])
    assert m.calculate_metrics().annualized_return == pytest.approx(0.61051, rel=1e-13)


def test_parity_with_pandas_on_random_runs(ref):
    rng = np.random.default_rng(7)
    n_curve, n_trades = 200_000, 20_000
    m = PerformanceMonitor(10000.0)
    steps = np.cumsum(rng.integers(1, 600, n_curve))
    balances = 10000.0 * np.cumprod(1 + rng.normal(0.0002, 0.01, n_curve))
    m.equity_curve = [{"timestamp": T0 + dt.timedelta(minutes=int(s)), "balance": float(b), "return": 0.0}
                      for s, b in zip(steps, balances)]
    m.current_balance = float(balances[-1])
    pnl = rng.normal(3.0, 50.0, n_trades)
    m.trades = [{"pnl": float(p), "duration": float(i % 17)} if i % 5 else {"pnl": float(p)}
                for i, p in enumerate(pnl)]
    m.trades[3] = {"side": "buy"}
    m.daily_returns = rng.normal(0.0005, 0.01, 1_000_000).tolist()
    ref.assert_close(m.calculate_metrics(), ref.metrics(m))
