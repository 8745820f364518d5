"""Performance tracking: native figures vs the same formulas in pandas/numpy.

- calculate_metrics over a 1M-point equity curve, 100k trades and their 100k per-trade
  returns, against the pandas/numpy formulas (DataFrames of the two lists, cummax, percentile...);
- compare_with_benchmark over 1M returns against numpy (prod, std, cov);
- update_balance with database use off, against the same steps written in Python.

Each timing is the fastest of several calls. Peers: pandas and numpy (already dependencies).
Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_results_tracker.py
"""
import datetime as dt
import math
import os
import time

import numpy as np
import pandas as pd

from korvane_ai.utils.results_tracker import PerformanceMonitor


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def peer_metrics(mon):
    trades_df = pd.DataFrame(mon.trades)
    equity_df = pd.DataFrame(mon.equity_curve)
    total_return = (mon.current_balance - mon.initial_balance) / mon.initial_balance
    annualized = total_return
    if len(equity_df) > 1:
        days = (equity_df["timestamp"].iloc[-1] - equity_df["timestamp"].iloc[0]).days
        if days > 0:
            annualized = (1 + total_return) ** (365 / days) - 1
    r = np.array(mon.daily_returns)
    vol = np.std(r) * np.sqrt(252)
    neg = r[r < 0]
    downside = np.std(neg) * np.sqrt(252)
    var_95 = np.percentile(r, 5)
    cvar_95 = r[r <= var_95].mean()
    running_max = equity_df["balance"].cummax()
    drawdown = (equity_df["balance"] - running_max) / running_max
    mdd = drawdown.min()
    pnl = trades_df["pnl"]
    wins, losses = pnl[pnl > 0], pnl[pnl < 0]
    is_win = pnl > 0
    runs = is_win.groupby((is_win != is_win.shift()).cumsum()).cumcount() + 1
    return dict(total_return=total_return, annualized_return=annualized, volatility=vol,
                sharpe_ratio=annualized / vol, sortino_ratio=annualized / downside, downside_deviation=downside,
                var_95=var_95, cvar_95=cvar_95, max_drawdown=mdd, win_rate=len(wins) / len(trades_df),
                avg_win=wins.mean(), avg_loss=abs(losses.mean()), avg_trade_duration=trades_df["duration"].mean(),
                best_trade=pnl.max(), worst_trade=pnl.min(), consecutive_wins=int(runs[is_win].max()),
                consecutive_losses=int(runs[~is_win].max()))


def peer_benchmark(strategy, bench):
    s, b = np.array(strategy), np.array(bench)
    e = s - b
    cov = np.cov(s, b)
    return dict(strategy_total_return=np.prod(1 + s) - 1, benchmark_total_return=np.prod(1 + b) - 1,
                excess_return=np.mean(e) * 252, strategy_volatility=np.std(s) * np.sqrt(252),
                benchmark_volatility=np.std(b) * np.sqrt(252), tracking_error=np.std(e) * np.sqrt(252),
                beta=cov[0, 1] / cov[1, 1])


def max_rel(native, peer):
    worst = 0.0
    for k, w in peer.items():
        g = native[k] if isinstance(native, dict) else getattr(native, k)
        if w != 0 and math.isfinite(w):
            worst = max(worst, abs(g - w) / abs(w))
    return worst


class PyMonitor:
    """update_balance with database use off, written in Python."""

    def __init__(self, initial_balance=10000.0):
        self.initial_balance = self.current_balance = float(initial_balance)
        self.equity_curve = []

    def update_balance(self, balance, timestamp=None):
        balance = float(balance)
        if timestamp is None:
            timestamp = dt.datetime.now()
        self.current_balance = balance
        self.equity_curve.append({"timestamp": timestamp, "balance": balance,
                                  "return": (balance - self.initial_balance) / self.initial_balance})
        import psycopg2  # noqa: F401  (obtained before the switch is read)
        if os.environ.get("KORVANE_AI_ENABLE_DB", "false").lower() != "true":
            return


def main():
    os.environ.pop("KORVANE_AI_ENABLE_DB", None)
    rng = np.random.default_rng(3)
    n_curve, n_trades = 1_000_000, 100_000
    t0 = dt.datetime(2020, 1, 1)
    balances = 10000.0 * np.cumprod(1 + rng.normal(0.0001, 0.002, n_curve))
    minutes = np.cumsum(rng.integers(1, 3, n_curve))
    mon = PerformanceMonitor()
    mon.equity_curve = [{"timestamp": t0 + dt.timedelta(minutes=int(m)), "balance": float(b), "return": 0.0}
                        for m, b in zip(minutes, balances)]
    mon.current_balance = float(balances[-1])
    pnl = rng.normal(2.0, 40.0, n_trades)
    mon.trades = [{"pnl": float(p), "duration": float(i % 50 + 1)} for i, p in enumerate(pnl)]
    mon.daily_returns = rng.normal(0.0003, 0.004, n_trades).tolist()

    t_native, got = best(mon.calculate_metrics)
    t_peer, want = best(lambda: peer_metrics(mon))
    print(f"calculate_metrics  1M points, 100k trades: native {t_native * 1e3:8.1f} ms  "
          f"pandas/numpy {t_peer * 1e3:8.1f} ms  x{t_peer / t_native:5.1f}  max rel diff {max_rel(got, want):.1e}")

    b = rng.normal(0.0003, 0.01, 1_000_000)
    s = (0.8 * b + rng.normal(0.0005, 0.006, b.size))
    mon.daily_returns = s.tolist()
    bench = b.tolist()
    t_native, got = best(lambda: mon.compare_with_benchmark(bench), 5)
    t_peer, want = best(lambda: peer_benchmark(mon.daily_returns, bench), 5)
    print(f"compare_with_benchmark 1M returns:        native {t_native * 1e3:8.1f} ms  "
          f"numpy        {t_peer * 1e3:8.1f} ms  x{t_peer / t_native:5.1f}  max rel diff {max_rel(got, want):.1e}")

    n = 200_000
    for name, cls in (("native", PerformanceMonitor), ("python", PyMonitor)):
        m = cls()
        t, _ = best(lambda: [m.update_balance(10000.0 + i) for i in range(n)], 3)
        print(f"update_balance, database off ({name}): {t / n * 1e6:6.2f} us per update")


if __name__ == "__main__":
    main()
