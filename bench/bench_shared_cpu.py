"""Training on a shared machine: each workload first alone, then beside as many busy-loop
processes as the machine has usable CPUs, and the busy/alone ratio of its time.  A workload
that gets its fair share of a machine where the other half of the runnable threads are
someone else's takes about 2x; one whose native threads spin against the others, or wait
at barriers for threads the scheduler has parked, takes 10-1000x.

Workloads (each in a child process of its own, timed after a warm-up; median of --repeat):
- facade: KorvaneAIFramework with the default configuration, train() on 2,000 hourly bars
  (the boosted trees and the calibrator);
- xgboost: one fit of the boosted-tree member (XGBoostModule.train), 400 x 30, 3 classes,
  100 trees;
- attention: one epoch of supervised training of an attention network (AttentionPolicyNetwork,
  Adam, 32 batches of 256);
- ppo: the agent wrapper's PPO learning 2,048 steps on a small environment.

Each is run with the threads as a user gets them (nothing set), and again with the user's
own OMP_NUM_THREADS (--user-threads), to show that the user's setting wins: the thread counts
each workload ended up with are printed beside its times.

The busy loops are this script's children, bounded in time (--busy-limit) and killed when
the measurement ends, whatever happens.

Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_shared_cpu.py [--repeat 3] [--user-threads 2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

WORKLOADS = ("facade", "xgboost", "attention", "ppo")

COMPONENTS = ["korvane_ai.utils.bucket_backend", "korvane_ai.utils.disk_backend", "korvane_ai.utils.persistence_hub",
              "korvane_ai.modules.replay_engine", "korvane_ai.modules.hook_dispatcher", "korvane_ai.modules.feed_hub"]


# ---- the workloads, run in a child process --------------------------------------------------------
def bars(n, seed=0):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    open_ = np.r_[close[0], close[:-1]]
    spread = np.abs(rng.normal(0, 0.004, n)) * close
    return pd.DataFrame({"open": open_, "high": np.maximum(open_, close) + spread,
                         "low": np.minimum(open_, close) - spread, "close": close,
                         "volume": rng.uniform(0.5, 1.5, n)},
                        index=pd.date_range("2020-01-01", periods=n, freq="h"))


def make_facade():
    from blocked_facade import facade_without
    from korvane_ai.config import KorvaneAIConfig

    return facade_without(COMPONENTS, KorvaneAIConfig())


def facade_work():
    fw = make_facade()
    frame = bars(2000)

    def run():
        result = fw.train(frame, epochs=1)
        assert result["xgboost"].get("status") == "completed", result
        return {"xgboost threads": xgb_threads(fw.xgboost.model)}

    return run


def xgb_threads(clf):
    config = json.loads(clf.get_booster().save_config())
    return int(config["learner"]["generic_param"]["nthread"])


def xgboost_work():
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.modules.booster_head import XGBoostModule
    import numpy as np

    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 30))
    y = rng.integers(0, 3, 400)
    member = XGBoostModule(KorvaneAIConfig())

    def run():
        assert member.train(X, y)["status"] == "completed"
        return {"xgboost threads": xgb_threads(member.model)}

    return run


def attention_work():
    from korvane_ai.actor_nets import AttentionPolicyNetwork
    from korvane_ai.config import KorvaneAIConfig
    import torch
    import torch.nn.functional as F

    torch.manual_seed(0)
    net = AttentionPolicyNetwork(32, 4, KorvaneAIConfig())
    opt = torch.optim.Adam(net.parameters(), lr=1e-3)
    x = torch.randn(32, 256, 32)
    y = torch.randint(0, 4, (32, 256))

    def run():
        for b in range(x.shape[0]):
            logits, value = net(x[b])
            loss = F.cross_entropy(logits, y[b]) + value.pow(2).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
        return {"torch threads": torch.get_num_threads()}

    return run


def ppo_work():
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.modules.agent_zoo import Baseline3Integration
    import gymnasium as gym
    import torch

    cfg = KorvaneAIConfig(algorithms={"PPO": {"seed": 0, "n_steps": 1024, "batch_size": 128, "n_epochs": 4}})
    agent = Baseline3Integration(cfg)
    agent.create("PPO", gym.make("CartPole-v1"))

    def run():
        agent.train(2048)
        return {"torch threads": torch.get_num_threads()}

    return run


def child(work, repeat):
    import korvane_ai.config  # noqa: F401  (the package before torch and xgboost, as a user imports it)

    run = {"facade": facade_work, "xgboost": xgboost_work, "attention": attention_work, "ppo": ppo_work}[work]()
    run()  # warm-up: first calls, lazy imports
    times, info = [], {}
    for _ in range(repeat):
        t = time.perf_counter()
        info = run()
        times.append(time.perf_counter() - t)
    print(json.dumps({"time": statistics.median(times), "info": info}))


# ---- the parent: busy loops and the table ---------------------------------------------------------
BUSY = "import time\nend = time.monotonic() + {limit}\nwhile time.monotonic() < end:\n    pass\n"


def measure(work, repeat, env):
    out = subprocess.run([sys.executable, __file__, "--child", work, "--repeat", str(repeat)], env=env,
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(f"{work} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def with_busy(n, limit, fn):
    procs = []
    try:
        for _ in range(n):
            procs.append(subprocess.Popen([sys.executable, "-c", BUSY.format(limit=limit)]))
        time.sleep(0.5)  # every loop running
        return fn()
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=WORKLOADS)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--work", nargs="*", choices=WORKLOADS, default=list(WORKLOADS))
    ap.add_argument("--busy", type=int, default=len(os.sched_getaffinity(0)),
                    help="busy-loop processes (default: the CPUs this process may use)")
    ap.add_argument("--busy-limit", type=float, default=900.0, help="seconds after which a busy loop ends by itself")
    ap.add_argument("--user-threads", type=int, default=2, help="OMP_NUM_THREADS of the user-set runs (0: none)")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat)
        return

    base = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "KORVANE_AI_NUM_THREADS"):
        base.pop(var, None)
    variants = [("nothing set", base)]
    if args.user_threads:
        variants.append((f"OMP_NUM_THREADS={args.user_threads}", dict(base, OMP_NUM_THREADS=str(args.user_threads))))
    print(f"{args.busy} busy-loop processes; median of {args.repeat} runs after a warm-up; load before: "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'workload':10s} {'threads set':22s} {'alone s':>9s} {'busy s':>9s} {'busy/alone':>11s}  threads used")
    worst = 0.0
    for label, env in variants:
        for work in args.work:
            alone = measure(work, args.repeat, env)
            busy = with_busy(args.busy, args.busy_limit, lambda: measure(work, args.repeat, env))
            ratio = busy["time"] / alone["time"]
            worst = max(worst, ratio)
            used = ", ".join(f"{k} {v}" for k, v in alone["info"].items())
            print(f"{work:10s} {label:22s} {alone['time']:9.3f} {busy['time']:9.3f} {ratio:10.2f}x  {used}",
                  flush=True)
    print(f"worst busy/alone ratio: {worst:.2f}x")


if __name__ == "__main__":
    main()
