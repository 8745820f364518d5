"""Backtest loop and market-simulation recurrence: native vs numpy/pandas and plain Python.

The backtest is timed twice: the whole moving-average strategy (each side computes its own
averages and signals: numpy for the engine and the vectorised form, running sums in the
Python loop), and the backtest alone, where the same precomputed target series is handed
to every side and no side times the signal generation. Each timing is the fastest of at
least three calls and of half a second of calls, the same rule for every side.

Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_backtest.py
"""
import math
import time

import numpy as np
import pandas as pd

from korvane_ai.modules.price_sandbox import MarketSimulation
from korvane_ai.modules.replay_engine import BacktestEngine

CAP, COMM, SLIP = 10000.0, 0.001, 0.0001


def best(fn, repeat=5, budget=0.0):
    """Fastest of at least `repeat` calls, calling on until `budget` seconds have gone by."""
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def sma(x, w):
    c = np.cumsum(x)
    out = np.full(len(x), np.nan)
    out[w - 1:] = (c[w - 1:] - np.concatenate([[0.0], c[:-w]])) / w
    return out


def ma_signals(close, fast=20, slow=50):
    """1.0 while the fast average is above the slow one, else 0.0 (flat)."""
    return (sma(close, fast) > sma(close, slow)).astype(float)


class MACrossover:
    def __init__(self, fast=20, slow=50):
        self.fast, self.slow = fast, slow

    def generate_signals(self, data):
        return ma_signals(data["close"].to_numpy(), self.fast, self.slow)


def figures(curve, pnls):
    rets = curve[1:] / curve[:-1] - 1
    sd = rets.std(ddof=1)
    peak = np.maximum.accumulate(curve)
    return {
        "total_return": curve[-1] / CAP - 1,
        "sharpe_ratio": rets.mean() / sd * math.sqrt(252) if sd > 0 else 0.0,
        "max_drawdown": float(((peak - curve) / peak).max()),
        "win_rate": float((pnls > 0).mean()) if len(pnls) else 0.0,
        "total_trades": len(pnls),
        "final_capital": float(curve[-1]),
    }


def vectorised(close, pos):
    """Same long/flat all-in model in vectorised numpy."""
    prev = np.concatenate([[0.0], pos[:-1]])
    ret = np.concatenate([[0.0], close[1:] / close[:-1] - 1])
    entry = (pos == 1) & (prev == 0)
    exit_ = (pos == 0) & (prev == 1)
    growth = (1 + prev * ret) * np.where(entry, 1 / ((1 + SLIP) * (1 + COMM)), 1.0) * np.where(exit_, (1 - SLIP) * (1 - COMM), 1.0)
    if pos[-1] == 1:
        growth[-1] *= (1 - SLIP) * (1 - COMM)
    curve = CAP * np.cumprod(np.concatenate([[1.0], growth]))
    ent = np.flatnonzero(entry)
    ext = np.flatnonzero(exit_)
    if len(ext) < len(ent):
        ext = np.append(ext, len(close) - 1)
    pnls = curve[ext + 1] - curve[ent]
    return figures(curve, pnls)


def plain_python(close, fast=20, slow=50):
    """The whole strategy as a plain Python bar loop: running averages, fills, figures."""
    cash, qty, curve, pnls, start = CAP, 0.0, [CAP], [], 0.0
    sf = ss = 0.0
    for t, price in enumerate(close):
        sf += price
        ss += price
        if t >= fast:
            sf -= close[t - fast]
        if t >= slow:
            ss -= close[t - slow]
        want = 1.0 if (t >= slow - 1 and sf / fast > ss / slow) else 0.0
        if want != (1.0 if qty else 0.0):
            if qty:
                cash += qty * price * (1 - SLIP) * (1 - COMM)
                pnls.append(cash - start)
                qty = 0.0
            if want:
                start = cash
                qty = cash / (price * (1 + SLIP) * (1 + COMM))
                cash = 0.0
        curve.append(cash + qty * price)
    if qty:
        cash += qty * close[-1] * (1 - SLIP) * (1 - COMM)
        pnls.append(cash - start)
        curve[-1] = cash
    return py_figures(curve, pnls)


def python_given(close, signals):
    """The backtest alone as a plain Python bar loop over given targets: fills, curve, figures."""
    cash, qty, curve, pnls, start = CAP, 0.0, [CAP], [], 0.0
    for price, want in zip(close, signals):
        if want != (1.0 if qty else 0.0):
            if qty:
                cash += qty * price * (1 - SLIP) * (1 - COMM)
                pnls.append(cash - start)
                qty = 0.0
            if want:
                start = cash
                qty = cash / (price * (1 + SLIP) * (1 + COMM))
                cash = 0.0
        curve.append(cash + qty * price)
    if qty:
        cash += qty * close[-1] * (1 - SLIP) * (1 - COMM)
        pnls.append(cash - start)
        curve[-1] = cash
    return py_figures(curve, pnls)


def py_figures(curve, pnls):
    rets = [b / a - 1 for a, b in zip(curve, curve[1:])]
    mean = sum(rets) / len(rets)
    sd = math.sqrt(sum((r - mean) ** 2 for r in rets) / (len(rets) - 1))
    peak, mdd = curve[0], 0.0
    for v in curve:
        peak = max(peak, v)
        mdd = max(mdd, (peak - v) / peak)
    return {"total_return": curve[-1] / CAP - 1, "sharpe_ratio": mean / sd * math.sqrt(252), "max_drawdown": mdd,
            "win_rate": sum(p > 0 for p in pnls) / len(pnls), "total_trades": len(pnls), "final_capital": curve[-1]}


def check(r, v, p):
    assert math.isclose(r["final_capital"], v["final_capital"], rel_tol=1e-9), (r["final_capital"], v["final_capital"])
    assert math.isclose(r["final_capital"], p["final_capital"], rel_tol=1e-9)
    assert r["total_trades"] == v["total_trades"] == p["total_trades"]
    for key in ("sharpe_ratio", "max_drawdown", "win_rate"):
        assert math.isclose(r[key], v[key], rel_tol=1e-6) and math.isclose(r[key], p[key], rel_tol=1e-6), key


def bench_backtest(n):
    rng = np.random.default_rng(1)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    df = pd.DataFrame({"close": close})
    engine = BacktestEngine()
    strat = MACrossover()
    closes = close.tolist()

    # the whole strategy: every side computes its own averages and signals
    t_native, r = best(lambda: engine.run_backtest(df, strat, CAP, COMM, SLIP), 3, 0.5)
    t_vec, v = best(lambda: vectorised(close, ma_signals(close)), 3, 0.5)
    t_py, p = best(lambda: plain_python(closes), 3, 0.5)
    check(r, v, p)
    t_sig, sig = best(lambda: ma_signals(close), 3, 0.5)

    # the backtest alone: the same targets handed to every side, signal generation not timed
    targets = sig.tolist()
    t_loop, r2 = best(lambda: engine.run_backtest(df, sig, CAP, COMM, SLIP), 3, 0.5)
    t_vec2, v2 = best(lambda: vectorised(close, sig), 3, 0.5)
    t_py2, p2 = best(lambda: python_given(closes, targets), 3, 0.5)
    check(r2, v2, p2)
    assert r2["final_capital"] == r["final_capital"]

    print(f"backtest MA crossover, {n:>9,} bars ({r['total_trades']} trades)")
    print(f"  whole strategy, signals computed on every side (numpy signals alone: {t_sig * 1e3:.2f} ms)")
    print(f"    run_backtest(frame, strategy) {t_native * 1e3:9.2f} ms")
    print(f"    vectorised numpy              {t_vec * 1e3:9.2f} ms   native/vectorised = {t_native / t_vec:5.2f}x")
    print(f"    plain Python bar loop         {t_py * 1e3:9.2f} ms   speed-up vs Python = {t_py / t_native:6.1f}x")
    print("  backtest alone, the same target series given to every side")
    print(f"    run_backtest(frame, targets)  {t_loop * 1e3:9.2f} ms")
    print(f"    vectorised numpy              {t_vec2 * 1e3:9.2f} ms   native/vectorised = {t_loop / t_vec2:5.2f}x")
    print(f"    plain Python bar loop         {t_py2 * 1e3:9.2f} ms   speed-up vs Python = {t_py2 / t_loop:6.1f}x")
    try:
        import vectorbt  # noqa: F401
    except ImportError:
        print("  vectorbt                      not installed")


def bench_simulation(n):
    base = np.column_stack([np.full(n, 100.0)] * 3 + [100 + np.cumsum(np.random.default_rng(2).normal(0, 1, n)), np.ones(n)])
    noise = np.random.default_rng(3).normal(0, 1, n).astype(np.float32)
    sim = MarketSimulation(7)

    def py_ar(z, alpha=0.9):
        mr = np.zeros_like(z)
        for i in range(1, len(z)):
            mr[i] = alpha * mr[i - 1] + z[i]
        return mr

    def py_list_ar(z, alpha=0.9):
        out, prev = [0.0], 0.0
        for x in z[1:]:
            prev = alpha * prev + x
            out.append(prev)
        return out

    t_native, _ = best(lambda: sim._mean_reverting(noise))
    t_np, _ = best(lambda: py_ar(noise), repeat=1)
    t_list, _ = best(lambda: py_list_ar(noise.tolist()), repeat=1)
    t_sim, _ = best(lambda: MarketSimulation(7).simulate(base, ["ranging"]))
    print(f"mean-reverting recurrence, {n:>9,} values")
    print(f"  native              {t_native * 1e3:9.2f} ms")
    print(f"  numpy element loop  {t_np * 1e3:9.2f} ms   speed-up = {t_np / t_native:7.1f}x")
    print(f"  Python list loop    {t_list * 1e3:9.2f} ms   speed-up = {t_list / t_native:7.1f}x")
    print(f"  whole 'ranging' scenario (draws in numpy) {t_sim * 1e3:9.2f} ms")


if __name__ == "__main__":
    for n in (100_000, 1_000_000):
        bench_backtest(n)
    for n in (100_000, 1_000_000):
        bench_simulation(n)
