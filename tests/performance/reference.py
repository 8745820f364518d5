"""The metric and benchmark formulas written with pandas and numpy, as the
parity tests compare the native figures with them."""
import math

import numpy as np
import pandas as pd


def metrics(mon):
    trades_df = pd.DataFrame(mon.trades)
    equity_df = pd.DataFrame(mon.equity_curve)
    ib, cb = mon.initial_balance, mon.current_balance
    total_return = (cb - ib) / ib
    annualized = total_return
    if len(equity_df) > 1:
        days = (equity_df["timestamp"].iloc[-1] - equity_df["timestamp"].iloc[0]).days
        if days > 0:
            annualized = (1 + total_return) ** (365 / days) - 1
    r = np.array(mon.daily_returns, dtype=float)
    out = dict(total_return=total_return, annualized_return=annualized, volatility=0.0, sharpe_ratio=0.0,
               sortino_ratio=0.0, downside_deviation=0.0, var_95=0.0, cvar_95=0.0)
    if len(r) > 1:
        out["volatility"] = np.std(r) * np.sqrt(252)
        out["sharpe_ratio"] = annualized / out["volatility"] if out["volatility"] > 0 else 0.0
        neg = r[r < 0]
        if len(neg):
            out["downside_deviation"] = np.std(neg) * np.sqrt(252)
            dd = out["downside_deviation"]
            out["sortino_ratio"] = annualized / dd if dd > 0 else 0.0
        else:
            out["sortino_ratio"] = math.inf if annualized > 0 else 0.0
        out["var_95"] = np.percentile(r, 5)
        out["cvar_95"] = r[r <= out["var_95"]].mean()
    mdd = 0.0
    if len(equity_df) >= 2:
        running_max = equity_df["balance"].cummax()
        mdd = ((equity_df["balance"] - running_max) / running_max).min()
    out["max_drawdown"] = mdd
    pnl = trades_df["pnl"]
    wins, losses = pnl[pnl > 0], pnl[pnl < 0]
    out["total_trades"] = len(trades_df)
    out["winning_trades"], out["losing_trades"] = len(wins), len(losses)
    out["win_rate"] = len(wins) / len(trades_df)
    out["avg_win"] = wins.mean() if len(wins) else 0.0
    out["avg_loss"] = abs(losses.mean()) if len(losses) else 0.0
    out["profit_factor"] = out["avg_win"] / out["avg_loss"] if out["avg_loss"] > 0 else math.inf
    out["avg_trade_duration"] = trades_df["duration"].mean() if "duration" in trades_df else 0.0
    out["best_trade"], out["worst_trade"] = pnl.max(), pnl.min()
    is_win = (pnl > 0).to_numpy()
    best_w = best_l = run_w = run_l = 0
    for w in is_win:
        run_w, run_l = (run_w + 1, 0) if w else (0, run_l + 1)
        best_w, best_l = max(best_w, run_w), max(best_l, run_l)
    out["consecutive_wins"], out["consecutive_losses"] = best_w, best_l
    out["calmar_ratio"] = annualized / abs(mdd) if mdd != 0 else 0.0
    out["recovery_factor"] = total_return / abs(mdd) if mdd != 0 else 0.0
    out["risk_reward_ratio"] = out["avg_win"] / out["avg_loss"] if out["avg_loss"] > 0 else 0.0
    return out


def benchmark(strategy, bench):
    s, b = np.array(strategy, dtype=float), np.array(bench, dtype=float)
    out = {"strategy_total_return": np.prod(1 + s) - 1, "benchmark_total_return": np.prod(1 + b) - 1}
    e = s - b
    out["excess_return"] = np.mean(e) * 252
    out["strategy_volatility"] = np.std(s) * np.sqrt(252)
    out["benchmark_volatility"] = np.std(b) * np.sqrt(252)
    out["tracking_error"] = np.std(e) * np.sqrt(252)
    if len(b) > 1:
        cov = np.cov(s, b)  # one divisor for covariance and variance
        out["beta"] = cov[0, 1] / cov[1, 1] if cov[1, 1] > 0 else 0
        out["alpha"] = out["strategy_total_return"] - out["beta"] * out["benchmark_total_return"]
    return out


def assert_close(got, want, rel=1e-12):
    """Each figure of `want` equals the same figure of `got` to `rel` relative."""
    for key, w in want.items():
        g = got[key] if isinstance(got, dict) else getattr(got, key)
        w = float(w)
        if math.isnan(w) or math.isinf(w) or w == 0:
            assert (math.isnan(g) and math.isnan(w)) or g == w, (key, g, w)
        else:
            assert math.isclose(g, w, rel_tol=rel, abs_tol=0.0), (key, g, w, abs(g - w) / abs(w))
