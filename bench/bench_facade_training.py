"""Facade training: the agent, the boosted trees and the calibrator on 20k bars through the
facade's 4-worker pool (train), side by side with the same members trained one after another
in the calling thread (_train_single_model per member, the calibrator last in both).

Where the time goes: each task's own wall time is recorded in both runs, together with the
process CPU time.  The agent (PPO) runs its rollouts in Python and holds the GIL for most of
its time; the trees' fit runs in xgboost's native threads with the GIL released, so it overlaps
the agent.  The calibrator fits a copy of the trees on the first four fifths of the rows and asks
both members for their answers on the rest; on the pool that copy is fitted as soon as the trees are
trained, beside the agent, so the calibrator's own step is short.

Native threads are set explicitly (--xgb-threads through OMP_NUM_THREADS, --torch-threads), or
not at all (--no-threads: the package's own choice, as a user gets it: the CPUs this process may
use, shared by the members that train at once, with OpenMP's idle threads asleep instead of
spinning).  --splits times every hand-set split of 1, 2, 4 and 8 threads (each in a child
process, as the counts are read when the libraries load) beside the no-thread run.

Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_facade_training.py [--bars 20000] [--epochs 5]
         [--no-threads | --xgb-threads 2 --torch-threads 1 | --splits]
"""
import argparse
import os
import subprocess
import sys
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd

COMPONENTS = ["korvane_ai.utils.bucket_backend", "korvane_ai.utils.disk_backend", "korvane_ai.utils.persistence_hub",
              "korvane_ai.modules.replay_engine", "korvane_ai.modules.hook_dispatcher", "korvane_ai.modules.feed_hub",
              "korvane_ai.modules.exposure_guard", "korvane_ai.modules.chart_signals"]


def bars(n, seed=0):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    open_ = np.r_[close[0], close[:-1]]
    spread = np.abs(rng.normal(0, 0.004, n)) * close
    return pd.DataFrame({"open": open_ / 100, "high": (np.maximum(open_, close) + spread) / 100,
                         "low": (np.minimum(open_, close) - spread) / 100, "close": close / 100,
                         "volume": rng.uniform(0.5, 1.5, n)},
                        index=pd.date_range("2020-01-01", periods=n, freq="h"))


def row_env(frame, episode=256):
    import gymnasium as gym
    from gymnasium import spaces

    rows = frame.to_numpy(np.float32)
    close = frame["close"].to_numpy()

    class Rows(gym.Env):
        observation_space = spaces.Box(-np.inf, np.inf, (rows.shape[1],), np.float32)
        action_space = spaces.Discrete(4)

        def reset(self, seed=None, options=None):
            super().reset(seed=seed)
            self.t = self.start = int(self.np_random.integers(0, len(rows) - episode - 1))
            return rows[self.t], {}

        def step(self, action):
            up = close[self.t + 1] > close[self.t]
            self.t += 1
            return rows[self.t], 1.0 if (int(action) == 1) == up else -1.0, self.t - self.start >= episode, False, {}

    return Rows()


def facade(frame):
    """A facade with exactly the agent, the trees and the calibrator enabled; task times recorded."""
    from blocked_facade import facade_without
    from korvane_ai.config import KorvaneAIConfig

    fw = facade_without(COMPONENTS, KorvaneAIConfig(algorithms={"PPO": {"seed": 0, "n_steps": 512,
                                                                        "batch_size": 128}}))
    fw.sb3.create("PPO", row_env(frame))
    times = {}
    task = fw._train_single_model

    def timed(name, *a, **kw):
        t = time.perf_counter()
        try:
            return task(name, *a, **kw)
        finally:
            times[name] = time.perf_counter() - t

    fw._train_single_model = timed
    fw.times = times
    assert fw.get_enabled_models() == ["sb3", "xgboost", "ensemble"], fw.model_states
    return fw


def run(mode, frame, epochs):
    fw = facade(frame)
    c0, t0 = time.process_time(), time.perf_counter()
    if mode == "pool":
        result = fw.train(frame, epochs=epochs)
    else:
        result = {name: fw._train_single_model(name, frame, epochs, None) for name in ("sb3", "xgboost", "ensemble")}
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    fw.executor.shutdown(wait=True)
    assert all(r.get("status") == "completed" for r in result.values()), result
    return SimpleNamespace(wall=wall, cpu=cpu, times=dict(fw.times), weights=result["ensemble"]["weights"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bars", type=int, default=20_000)
    ap.add_argument("--epochs", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--xgb-threads", type=int, default=2)
    ap.add_argument("--torch-threads", type=int, default=1)
    ap.add_argument("--switch-interval", type=float, default=None,
                    help="sys.setswitchinterval for the whole run (default: the interpreter's 5 ms)")
    ap.add_argument("--no-threads", action="store_true", help="set no thread count: the package's own choice")
    ap.add_argument("--splits", action="store_true",
                    help="run the no-thread mode and every hand-set split in child processes, side by side")
    args = ap.parse_args()
    if args.splits:
        return splits(args)
    if args.switch_interval:
        sys.setswitchinterval(args.switch_interval)
    if args.no_threads:
        import korvane_ai.conductor  # noqa: F401  the package first, as an application imports it
        import torch

        threads = f"as the package sets them (xgboost per member, torch {torch.get_num_threads()})"
    else:
        os.environ["OMP_NUM_THREADS"] = str(args.xgb_threads)  # read by xgboost when it loads
        import torch

        torch.set_num_threads(args.torch_threads)
        threads = f"xgboost {args.xgb_threads} threads, torch {args.torch_threads}"
    frame = bars(args.bars)
    run("serial", frame.iloc[:2000], 1)  # warm-up: imports, first torch and xgboost calls
    best = {}
    for _ in range(args.repeat):
        for mode in ("serial", "pool"):
            r = run(mode, frame, args.epochs)
            if mode not in best or r.wall < best[mode].wall:
                best[mode] = r
    print(f"train on {args.bars} bars, agent {args.epochs * 1000} steps, best of {args.repeat}; {threads}, "
          f"GIL switch interval {sys.getswitchinterval() * 1000:g} ms")
    print(f"{'':8s} {'wall s':>8s} {'cpu s':>8s} {'sb3 s':>8s} {'xgboost s':>10s} {'ensemble s':>11s}")
    for mode in ("serial", "pool"):
        r = best[mode]
        print(f"{mode:8s} {r.wall:8.2f} {r.cpu:8.2f} {r.times['sb3']:8.2f} {r.times['xgboost']:10.2f} "
              f"{r.times['ensemble']:11.2f}")
    print(f"speed-up of the pool: {best['serial'].wall / best['pool'].wall:.2f}x")
    print(f"calibrated weights: {best['pool'].weights}")
    print(f"walls: serial {best['serial'].wall:.3f} pool {best['pool'].wall:.3f}")


def splits(args):
    common = [sys.executable, __file__, "--bars", str(args.bars), "--epochs", str(args.epochs),
              "--repeat", str(args.repeat)]
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "MKL_NUM_THREADS",
                                                            "KORVANE_AI_NUM_THREADS", "OMP_WAIT_POLICY")}

    def walls(extra):
        out = subprocess.run(common + extra, env=env, capture_output=True, text=True, timeout=3600)
        if out.returncode != 0:
            raise RuntimeError(out.stderr[-3000:])
        line = [x for x in out.stdout.splitlines() if x.startswith("walls:")][-1].split()
        return float(line[2]), float(line[4])

    none = walls(["--no-threads"])
    print(f"{'threads':24s} {'serial s':>9s} {'pool s':>9s} {'pool speed-up':>14s}")
    print(f"{'none set (package)':24s} {none[0]:9.2f} {none[1]:9.2f} {none[0] / none[1]:13.2f}x", flush=True)
    best = None
    for xgb in (1, 2, 4, 8):
        for tor in (1, 2, 4, 8):
            w = walls(["--xgb-threads", str(xgb), "--torch-threads", str(tor)])
            print(f"{f'xgboost {xgb}, torch {tor}':24s} {w[0]:9.2f} {w[1]:9.2f} {w[0] / w[1]:13.2f}x", flush=True)
            if best is None or w[1] < best[1][1]:
                best = ((xgb, tor), w)
    (xgb, tor), w = best
    print(f"best hand-set split: xgboost {xgb}, torch {tor}, pool {w[1]:.2f} s; "
          f"the package's pool takes {none[1] / w[1]:.2f}x of it")


if __name__ == "__main__":
    main()
