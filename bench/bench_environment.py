"""Steps per second of the native BaseEnvironment against gym-anytrading and a pure-Python version.

Random-policy episodes over 100k hourly bars built from the shipped sample data (its 2,000 bars
chained 50 times), default settings, a reset whenever an episode ends (terminated or truncated),
the same loop for every environment, timed side by side in one run (best of a few rounds):

- gym-anytrading's StocksEnv (its default window of 30 bars over the whole frame) with its own
  random buy/sell actions. gym-anytrading is a benchmark peer only, never a dependency: install it by
  hand (`pip install --no-deps gym-anytrading`; it needs gymnasium, numpy, pandas, matplotlib).
- A pure-Python peer below with the same rules (fixed sizing, limits, slippage, commission,
  stop-loss / take-profit exits, equity, reward, termination, observation and info) over column
  lists taken once, the fastest form plain Python offers; checked to give the same rewards first.

Also times a holding step and a reset from Python, and the environment inside stable-baselines3's
DummyVecEnv.

    PYTHONPATH=build/<dir>/pkg python3 bench/bench_environment.py
"""
import math
import pathlib
import time

import numpy as np
import pandas as pd

from korvane_ai.trading_arena import BaseEnvironment

ROOT = pathlib.Path(__file__).resolve().parents[1]
STEPS = 100_000


def frame_100k():
    base = pd.read_csv(ROOT / "data" / "sample_ohlcv.csv").drop(columns="timestamp")
    parts, scale = [], 1.0
    for _ in range(50):
        part = base.copy()
        part[["open", "high", "low", "close"]] *= scale
        scale = part["close"].iloc[-1] / base["close"].iloc[0]
        parts.append(part)
    return pd.concat(parts, ignore_index=True)


class PyEnv:
    """Plain-Python trading environment with the native one's step rules (fixed sizing)."""

    def __init__(self, frame, state_dim=545):
        self.frame, self.state_dim = frame, state_dim
        self.max_positions, self.commission, self.slip = 10, 0.001, 0.0005
        self.sl, self.tp, self.margin, self.lev, self.max_dd, self.max_corr = 0.02, 0.05, 0.1, 1.0, 0.2, 0.7
        self.max_steps, self.initial = 1000, 10000.0
        self.total_trades = self.winning = 0
        # column lists taken once (cheaper for the peer than once per episode)
        cols = [frame[c].to_numpy(dtype=float).tolist() for c in ("open", "high", "low", "close", "volume")]
        self.o, self.h, self.l, self.c, self.v = cols
        self.n = len(self.c)

    def reset(self):
        self.t = self.ep_step = self.ep_trades = 0
        self.balance = self.equity = self.max_equity = self.initial
        self.ep_pnl = self.dd_ep = 0.0
        self.positions, self.rewards, self.trades = [], [], []
        return self.state(), {}

    def open(self, side, price):
        if len(self.positions) >= self.max_positions:
            return
        if (self.max_equity - self.equity) / self.max_equity > self.max_dd:
            return
        if self.positions and sum(p["side"] == side for p in self.positions) / len(self.positions) > self.max_corr:
            return
        size = self.balance * 0.1
        if size <= 0:
            return
        entry = price * (1 + self.slip) if side == "long" else price * (1 - self.slip)
        if size * self.margin / self.lev > self.balance:
            return
        self.positions.append({"side": side, "size": size, "entry": entry, "cur": price, "u": 0.0,
                               "mx": 0.0, "mn": 0.0, "t0": self.t})
        self.balance -= size * self.commission
        self.equity = self.balance + sum(p["u"] for p in self.positions)

    def close_all(self, price):
        for p in self.positions:
            lng = p["side"] == "long"
            exit_ = price * (1 - self.slip) if lng else price * (1 + self.slip)
            pnl = ((exit_ - p["entry"]) if lng else (p["entry"] - exit_)) * p["size"] - p["size"] * self.commission
            self.balance += pnl
            self.ep_pnl += pnl
            self.ep_trades += 1
            self.total_trades += 1
            self.winning += pnl > 0
            self.trades.append({"side": p["side"], "pnl": pnl, "duration": self.t - p["t0"]})
        self.positions = []
        self.equity = self.balance

    def step(self, a):
        if self.t < self.n:
            price = self.c[self.t]
            if a == 1:
                self.open("long", price)
            elif a == 2:
                self.open("short", price)
            elif a == 3:
                self.close_all(price)
        if self.t < self.n:
            price = self.c[self.t]
            for p in self.positions:
                lng = p["side"] == "long"
                p["cur"] = price
                p["u"] = ((price - p["entry"]) if lng else (p["entry"] - price)) * p["size"]
                p["mx"], p["mn"] = max(p["mx"], p["u"]), min(p["mn"], p["u"])
                move = (price - p["entry"]) / p["entry"]
                if (-move if lng else move) >= self.sl or (move if lng else -move) >= self.tp:
                    self.close_all(price)
                    break
        self.equity = self.balance + sum(p["u"] for p in self.positions)
        self.max_equity = max(self.max_equity, self.equity)
        dd = (self.max_equity - self.equity) / self.max_equity
        self.dd_ep = max(self.dd_ep, dd)
        r = (self.ep_pnl + sum(p["u"] for p in self.positions)) / self.initial
        k = len(self.positions)
        r -= 0.001 if k > self.max_positions * 0.8 else 0.0
        r -= 0.01 if self.balance < self.initial * 0.5 else 0.0
        r -= 0.005 if dd > self.max_dd * 0.8 else 0.0
        r += 0.001 if k <= self.max_positions * 0.5 and dd < self.max_dd * 0.3 else 0.0
        self.ep_step += 1
        self.t += 1
        self.rewards.append(r)
        dd = (self.max_equity - self.equity) / self.max_equity
        term = self.balance < self.initial * 0.1 or dd > self.max_dd or self.t >= self.n - 1
        trunc = self.ep_step >= self.max_steps
        info = {"balance": self.balance, "equity": self.equity, "positions": k, "episode_step": self.ep_step,
                "max_episode_steps": self.max_steps, "episode_pnl": self.ep_pnl, "episode_trades": self.ep_trades,
                "total_return": (self.equity - self.initial) / self.initial,
                "avg_reward": sum(self.rewards) / len(self.rewards), "close_decision": k > 0,
                "current_drawdown": dd, "max_drawdown": self.dd_ep,
                "win_rate": self.winning / max(1, self.total_trades)}
        return self.state(), r, term, trunc, info

    def state(self):
        obs = np.zeros(self.state_dim, dtype=np.float32)
        t = self.t
        if t >= self.n:
            return obs
        ps, k = self.positions, len(self.positions)
        sizes = [p["size"] for p in ps]
        longs = sum(p["side"] == "long" for p in ps)
        feats = [self.o[t], self.h[t], self.l[t], self.c[t], self.v[t],
                 k, sum(sizes), sum(p["u"] for p in ps) / k if k else 0.0, longs, k - longs,
                 sum(t - p["t0"] for p in ps) / k if k else 0.0,
                 self.balance, self.equity, (self.equity - self.initial) / self.initial, self.ep_trades,
                 sum(self.rewards) / len(self.rewards) if self.rewards else 0.0,
                 self.winning / self.total_trades if self.total_trades else 0.0,
                 (self.max_equity - self.equity) / self.max_equity, self.dd_ep, 0.01,
                 max(sizes) / sum(sizes) if k and sum(sizes) > 0 else 0.0]
        if t > 0:
            c, v = self.c, self.v
            feats.append((c[t] - c[t - 1]) / c[t - 1])
            feats.append((v[t] - v[t - 1]) / v[t - 1] if v[t - 1] > 0 else 0.0)
            if t >= 20:
                ch = [c[i] / c[i - 1] - 1 for i in range(t - 19, t)]
                m = sum(ch) / 19
                feats.append(math.sqrt(sum((x - m) ** 2 for x in ch) / 18))
            else:
                feats.append(0.0)
        else:
            feats += [0.0, 0.0, 0.0]
        obs[: len(feats)] = feats
        return obs


def run(env, actions):
    """The loop a user writes: a random action per step, a reset whenever the episode ends."""
    env.reset()
    start = time.perf_counter()
    rewards = []
    for a in actions:
        _, r, term, trunc, _ = env.step(a)
        rewards.append(r)
        if term or trunc:
            env.reset()
    return len(actions) / (time.perf_counter() - start), rewards


def holding_step_us(env, n=999, rounds=200):
    """A step that only holds, from Python (the default 545-value observation and 13-key info map)."""
    best = math.inf
    for _ in range(rounds):
        env.reset()
        start = time.perf_counter()
        for _ in range(n):
            env.step(0)
        best = min(best, (time.perf_counter() - start) / n)
    return best * 1e6


def reset_us(env, n=10000, rounds=20):
    best = math.inf
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            env.reset()
        best = min(best, (time.perf_counter() - start) / n)
    return best * 1e6


def anytrading_env(frame):
    try:
        from gym_anytrading.envs import StocksEnv
    except ImportError:
        return None
    df = frame.rename(columns={c: c.capitalize() for c in frame.columns})
    return StocksEnv(df, window_size=30, frame_bound=(30, len(df)))  # the stocks-v0 defaults


def main():
    frame = frame_100k()
    rng = np.random.default_rng(0)
    actions = rng.integers(0, 4, STEPS).tolist()
    check = actions[:5000]
    _, native_r = run(BaseEnvironment({}, frame), check)
    _, python_r = run(PyEnv(frame), check)
    assert np.allclose(native_r, python_r, rtol=1e-9, atol=1e-12), "the two environments disagree"

    class PlainSubclass(BaseEnvironment):
        """Overrides nothing: keeps the all-native step."""

    print(f"bars: {len(frame)}, random-policy steps: {STEPS}, default settings, resets included")
    peer = anytrading_env(frame)
    rounds = 5
    native = subclass = anytrading = 0.0
    for _ in range(rounds):  # interleaved, so load on the machine hits all alike
        native = max(native, run(BaseEnvironment({}, frame), actions)[0])
        subclass = max(subclass, run(PlainSubclass({}, frame), actions)[0])
        if peer is not None:
            peer_actions = rng.integers(0, 2, STEPS).tolist()
            anytrading = max(anytrading, run(anytrading_env(frame), peer_actions)[0])
    python, _ = run(PyEnv(frame), actions[:20000])
    print(f"native BaseEnvironment : {native:12,.0f} steps/s")
    print(f"subclass, no overrides : {subclass:12,.0f} steps/s")
    if peer is not None:
        print(f"gym-anytrading stocks  : {anytrading:12,.0f} steps/s")
        print(f"ratio native / anytrading: {native / anytrading:10.2f}x")
    else:
        print("gym-anytrading stocks  : not installed (pip install --no-deps gym-anytrading)")
    print(f"pure-Python peer       : {python:12,.0f} steps/s")
    print(f"ratio native / python  : {native / python:12.1f}x")

    env = BaseEnvironment({}, frame)
    print(f"holding step           : {holding_step_us(env):12.3f} us")
    print(f"reset                  : {reset_us(env):12.3f} us")

    from stable_baselines3.common.vec_env import DummyVecEnv

    vec = DummyVecEnv([lambda: BaseEnvironment({}, frame)])
    vec.reset()
    batch = np.array(actions).reshape(-1, 1)
    start = time.perf_counter()
    for a in batch:
        vec.step(a)
    vec_rate = len(batch) / (time.perf_counter() - start)
    print(f"native in DummyVecEnv  : {vec_rate:12,.0f} steps/s "
          f"({1e6 / vec_rate:.1f} us/step, of which the bare step is {1e6 / native:.1f} us)")


if __name__ == "__main__":
    main()
