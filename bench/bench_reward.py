"""Reward shaping: the native RewardShaper against the same arithmetic written
with numpy and plain Python (the way a user would otherwise write it).

Per step a trainer records the equity, shapes one reward from six components
and, now and then, asks for drawdown and volatility.  Both shapers get the same
inputs; their answers are compared before timing.  Best of several rounds.

    PYTHONPATH=build/<dir>/pkg python3 bench/bench_reward.py [N]
"""
import logging
import sys
import time

import numpy as np

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.modules.incentive_tuner import RewardShaper


class PyRewardShaper:
    """numpy / pure-Python twin of the shaper's arithmetic."""

    def __init__(self, config):
        self.config = config
        self.logger = logging.getLogger("bench.py_shaper")
        e = config.environment
        self.w = (e.pnl_weight, e.close_rule_weight, e.risk_penalty_weight, e.cost_weight,
                  e.drawdown_penalty_weight, e.volatility_penalty_weight)
        self._equity_history, self._max_equity = [], 0.0
        self._reward_mean, self._reward_std, self._reward_count = 0.0, 1.0, 0

    def update_equity(self, equity):
        self._equity_history.append(equity)
        if equity > self._max_equity:
            self._max_equity = equity
        if len(self._equity_history) > 1000:
            self._equity_history = self._equity_history[-500:]

    def drawdown(self):
        if not self._equity_history or self._max_equity == 0:
            return 0.0
        r = (self._max_equity - self._equity_history[-1]) / self._max_equity
        return r if r > 0.0 else 0.0

    def realized_volatility(self):
        if len(self._equity_history) < 2:
            return 0.0
        a = np.array(self._equity_history)
        returns = np.diff(a) / a[:-1]
        if len(returns) >= 20:
            returns = returns[-20:]
        return float(np.std(returns))

    def normalize_reward(self, reward):
        if np.isnan(reward) or np.isinf(reward):
            return 0.0
        self._reward_count += 1
        n = self._reward_count
        delta = reward - self._reward_mean
        self._reward_mean += delta / n
        if n > 1:
            delta2 = reward - self._reward_mean
            self._reward_std = np.sqrt((self._reward_std ** 2 * (n - 2) + delta * delta2) / (n - 1))
        if self._reward_std > 1e-8:
            return float(np.clip((reward - self._reward_mean) / self._reward_std, -3.0, 3.0))
        return 0.0

    def compute(self, pnl, close_bonus, risk_penalty, cost_penalty, drawdown_penalty, volatility_penalty):
        c = [pnl, close_bonus, risk_penalty, cost_penalty, drawdown_penalty, volatility_penalty]
        if not all(isinstance(x, (int, float)) for x in c):
            self.logger.warning("Invalid reward components detected, using defaults")
            c = [0.0] * 6
        for i, v in enumerate(c):
            if np.isnan(v) or np.isinf(v):
                self.logger.warning(f"Invalid reward component {i}: {v}, setting to 0")
                c[i] = 0.0
        w = self.w
        raw = w[0] * c[0] + w[1] * c[1] - w[2] * c[2] - w[3] * c[3] - w[4] * c[4] - w[5] * c[5]
        final = self.normalize_reward(raw) * self.config.environment.reward_scale
        self.logger.debug(f"Reward components: pnl={c[0]:.4f}, close_bonus={c[1]:.4f}, "
                          f"risk_penalty={c[2]:.4f}, cost_penalty={c[3]:.4f}, drawdown_penalty={c[4]:.4f}, "
                          f"volatility_penalty={c[5]:.4f}, final_reward={final:.4f}")
        return final


def run(shaper, comps, equity, every):
    out = 0.0
    compute, update = shaper.compute, shaper.update_equity
    for i in range(len(comps)):
        update(equity[i])
        out += compute(*comps[i])
        if i % every == 0:
            out += shaper.drawdown() + shaper.realized_volatility()
    return out


def best(fn, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    cfg = KorvaneAIConfig()
    rng = np.random.default_rng(0)
    comps = [tuple(float(x) for x in row) for row in rng.normal(0, 1, (n, 6))]
    equity = [float(x) for x in 10_000 * np.cumprod(1 + rng.normal(0, 0.01, n))]

    a, b = RewardShaper(cfg), PyRewardShaper(cfg)
    check = [(a.compute(*c), b.compute(*c)) for c in comps[:2000]]
    assert np.allclose([x for x, _ in check], [y for _, y in check], rtol=1e-9, atol=1e-12)
    for e in equity[:300]:
        a.update_equity(e)
        b.update_equity(e)
    assert np.isclose(a.realized_volatility(), b.realized_volatility(), rtol=1e-10)

    print(f"reward shaping, N={n} steps (equity update + compute; drawdown and volatility every k steps)")
    print(f"{'case':<34}{'native ms':>12}{'numpy/py ms':>14}{'speed-up':>10}")
    for every, label in ((n + 1, "compute + equity update"), (10, "... + drawdown/volatility every 10"),
                         (1, "... + drawdown/volatility each step")):
        tn = best(lambda: run(RewardShaper(cfg), comps, equity, every))
        tp = best(lambda: run(PyRewardShaper(cfg), comps, equity, every), rounds=3)
        print(f"{label:<34}{tn * 1e3:>12.1f}{tp * 1e3:>14.1f}{tp / tn:>9.1f}x")
    print(f"native: {n / tn / 1e6:.2f} M shaped steps/s (last case)")


if __name__ == "__main__":
    main()
