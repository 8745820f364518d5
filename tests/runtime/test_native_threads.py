"""Native thread pools: the package sizes them from the CPUs the process may use and from the
members that train at once, keeps OpenMP's idle threads from spinning, and never replaces what
the user set.  Each case runs in a fresh interpreter, since the OpenMP runtimes and torch read
their settings when they load."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CPUS = len(os.sched_getaffinity(0))
TORCH = max(1, CPUS // 8)  # each OpenMP team when nothing is set
OWN = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME",
       "KORVANE_AI_NUM_THREADS", "KORVANE_AI_OPENMP_SET")

PRELUDE = """
import ctypes, json, os, sys
import numpy as np
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p

def cenv(name):  # the C environment, where the OpenMP runtimes read
    v = libc.getenv(name.encode())
    return None if v is None else v.decode()

def xgb_threads(member):
    cfg = json.loads(member.model.get_booster().save_config())
    return int(cfg["learner"]["generic_param"]["nthread"])

def fit(config):
    from korvane_ai.modules.booster_head import XGBoostModule
    rng = np.random.default_rng(0)
    member = XGBoostModule(config)
    assert member.train(rng.normal(size=(60, 4)), rng.integers(0, 3, 60))["status"] == "completed"
    return xgb_threads(member)
"""


def run(body, env=None, cpus=None, timeout=900):
    """Runs PRELUDE + body in a new interpreter; answers the JSON it prints last."""
    clean = {k: v for k, v in os.environ.items() if k not in OWN}
    clean.update(env or {})
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=clean, preexec_fn=preexec,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


FIRST_CPUS = set(sorted(os.sched_getaffinity(0))[:2])

IMPORT_THEN_TRAIN = """
import korvane_ai.config
import torch
from korvane_ai.config import KorvaneAIConfig
print(json.dumps({"torch": torch.get_num_threads(), "xgboost": fit(KorvaneAIConfig()),
                  "omp": cenv("OMP_NUM_THREADS"), "wait": cenv("OMP_WAIT_POLICY"),
                  "spin": cenv("GOMP_SPINCOUNT")}))
"""


@pytest.mark.parametrize("env, cpus, expected", [
    # nothing set: a quarter of the CPUs the process may use, idle threads asleep
    ({}, None, {"torch": TORCH, "xgboost": TORCH, "omp": str(TORCH), "wait": "PASSIVE", "spin": None}),
    # a process pinned to two CPUs uses one
    ({}, FIRST_CPUS, {"torch": 1, "xgboost": 1, "omp": "1", "wait": "PASSIVE", "spin": None}),
    # the package's setting fixes the count per process
    ({"KORVANE_AI_NUM_THREADS": "3"}, None, {"torch": 3, "xgboost": 3, "omp": "3", "wait": "PASSIVE", "spin": None}),
    # the user's own settings win and stay as they are (xgboost is given no count, 0, and reads theirs)
    ({"OMP_NUM_THREADS": "3"}, None, {"torch": 3, "xgboost": 0, "omp": "3", "wait": "PASSIVE", "spin": None}),
    ({"OMP_NUM_THREADS": "3", "KORVANE_AI_NUM_THREADS": "2"}, None,
     {"torch": 3, "xgboost": 0, "omp": "3", "wait": "PASSIVE", "spin": None}),
    # (one thread each: spinning teams on a loaded machine would take minutes)
    ({"OMP_WAIT_POLICY": "ACTIVE", "KORVANE_AI_NUM_THREADS": "1"}, None,
     {"torch": 1, "xgboost": 1, "omp": "1", "wait": "ACTIVE", "spin": None}),
    ({"GOMP_SPINCOUNT": "5000", "KORVANE_AI_NUM_THREADS": "1"}, None,
     {"torch": 1, "xgboost": 1, "omp": "1", "wait": None, "spin": "5000"}),
])
def test_thread_counts_and_wait_policy(env, cpus, expected):
    assert run(IMPORT_THEN_TRAIN, env, cpus) == expected


def test_a_started_process_works_its_share_out_again():
    # what a process inherits from one that imported the package is the package's, not the user's:
    # the new process sizes its pools from its own CPUs and settings (a server's worker, a pinned child)
    parent = run("""
        import korvane_ai.config
        print(json.dumps({k: cenv(k) for k in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "KORVANE_AI_OPENMP_SET")}))
    """)
    assert parent["OMP_NUM_THREADS"] == str(TORCH)
    child = run(IMPORT_THEN_TRAIN, dict(parent, KORVANE_AI_NUM_THREADS="2"))
    assert (child["torch"], child["xgboost"], child["omp"]) == (2, 2, "2")
    pinned = run(IMPORT_THEN_TRAIN, parent, cpus={min(FIRST_CPUS)})
    assert (pinned["torch"], pinned["xgboost"]) == (1, 1)


def test_configuration_settings():
    got = run("""
        import korvane_ai.config
        from korvane_ai.config import KorvaneAIConfig
        out = {"member": fit(KorvaneAIConfig(model={"xgb_n_jobs": 1})),
               "process": fit(KorvaneAIConfig(num_threads=2))}
        from korvane_ai.modules.booster_head import XGBoostModule
        out["bad"] = XGBoostModule(KorvaneAIConfig(num_threads=0)).train(np.zeros((6, 2)), np.array([0, 1] * 3))
        print(json.dumps(out))
    """, {"KORVANE_AI_NUM_THREADS": "3"})
    # the member's own count, then the configuration's count per process, each over the environment's
    assert got["member"] == 1 and got["process"] == 2
    assert got["bad"] == {"error": "num_threads must be a positive whole number or None, not 0", "status": "failed"}


def test_a_bad_package_setting_names_itself():
    got = run("""
        import korvane_ai.config
        from korvane_ai.config import KorvaneAIConfig
        from korvane_ai.modules.booster_head import XGBoostModule
        out = XGBoostModule(KorvaneAIConfig()).train(np.zeros((6, 2)), np.array([0, 1] * 3))
        print(json.dumps(out))
    """, {"KORVANE_AI_NUM_THREADS": "many"})
    assert got == {"error": "KORVANE_AI_NUM_THREADS must be a positive whole number, not 'many'",
                   "status": "failed"}


FACADE = """
import korvane_ai.conductor
import torch
for name in ("korvane_ai.utils.bucket_backend", "korvane_ai.utils.disk_backend",
             "korvane_ai.utils.persistence_hub", "korvane_ai.modules.replay_engine",
             "korvane_ai.modules.hook_dispatcher", "korvane_ai.modules.feed_hub"):
    sys.modules[name] = None
from korvane_ai.conductor import KorvaneAIFramework
from korvane_ai.config import KorvaneAIConfig

def bars(n=300):
    import pandas as pd
    rng = np.random.default_rng(1)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    return pd.DataFrame({"open": close, "high": close * 1.01, "low": close * 0.99, "close": close,
                         "volume": rng.uniform(1, 2, n)}, index=pd.date_range("2021-01-01", periods=n, freq="h"))
"""


def test_members_training_at_once_share_the_cpus():
    got = run(FACADE + textwrap.dedent("""
        import gymnasium as gym
        fw = KorvaneAIFramework(KorvaneAIConfig(algorithms={"PPO": {"n_steps": 64, "batch_size": 32, "n_epochs": 1}}))
        fw.train(bars(), epochs=1)
        alone = xgb_threads(fw.xgboost)  # no agent: the trees train by themselves
        fw.sb3.create("PPO", gym.make("CartPole-v1"))
        fw.train(bars(), epochs=1)
        print(json.dumps({"alone": alone, "beside the agent": xgb_threads(fw.xgboost)}))
    """), {"KORVANE_AI_NUM_THREADS": "4"})
    assert got == {"alone": 4, "beside the agent": 2}


@pytest.mark.parametrize("user_sets, expected", [(None, 2), (5, 5)])
def test_torch_follows_the_configuration_unless_the_user_set_it(user_sets, expected):
    got = run(FACADE + textwrap.dedent(f"""
        if {user_sets!r} is not None:
            torch.set_num_threads({user_sets!r})
        fw = KorvaneAIFramework(KorvaneAIConfig(num_threads=2))
        fw.train(np.zeros((20, 3)), epochs=1)
        print(json.dumps(torch.get_num_threads()))
    """))
    assert got == expected


def test_a_forked_child_sees_its_own_share():
    # forked while its parent trains two members at once: the child's fits are its own
    got = run(FACADE + textwrap.dedent("""
        import korvane_ai
        from korvane_ai.modules.booster_head import XGBoostModule
        korvane_ai._members_at_once = (os.getpid(), 2)  # as during the parent's facade train()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, json.dumps(fit(KorvaneAIConfig())).encode())
            os._exit(0)
        os.close(w)
        child = json.loads(os.read(r, 1000))
        os.waitpid(pid, 0)
        print(json.dumps({"child": child, "parent": fit(KorvaneAIConfig())}))
    """), {"KORVANE_AI_NUM_THREADS": "4"})
    assert got == {"child": 4, "parent": 2}


def test_a_forked_child_pinned_to_one_cpu_follows_it():
    got = run(FACADE + textwrap.dedent("""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # pinned after the fork: torch's team and the trees' follow the child's CPUs
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            fw = KorvaneAIFramework(KorvaneAIConfig())
            fw.train(bars(), epochs=1)
            os.write(w, json.dumps([torch.get_num_threads(), xgb_threads(fw.xgboost)]).encode())
            os._exit(0)
        os.close(w)
        child = json.loads(os.read(r, 1000))
        os.waitpid(pid, 0)
        print(json.dumps({"child": child, "parent": torch.get_num_threads()}))
    """))
    assert got == {"child": [1, 1], "parent": TORCH}


OWN_POOL = """
from korvane_ai.feature_pipeline import preprocess_data
import pandas as pd
n = 300_000  # large enough for the indicator columns to be spread over the package's pool
close = 100 * np.exp(np.cumsum(np.random.default_rng(0).normal(0, 0.01, n)))
frame = pd.DataFrame({"open": close, "high": close * 1.01, "low": close * 0.99, "close": close, "volume": 1.0},
                     index=pd.date_range("2001-01-01", periods=n, freq="h"))
before = len(os.listdir("/proc/self/task"))
preprocess_data(frame)
print(json.dumps(len(os.listdir("/proc/self/task")) - before))
"""


@pytest.mark.skipif(CPUS < 3, reason="needs more than two CPUs to tell the cases apart")
@pytest.mark.parametrize("env, cpus, started", [
    ({}, None, min(CPUS, 8) - 1),                    # the calling thread and one per further CPU, at most 8
    ({}, FIRST_CPUS, 1),                             # pinned to two CPUs
    ({"KORVANE_AI_NUM_THREADS": "1"}, None, 0),      # the package's setting holds for its own pool too
])
def test_the_packages_own_pool_follows_the_usable_cpus(env, cpus, started):
    assert run(OWN_POOL, env, cpus) == started
