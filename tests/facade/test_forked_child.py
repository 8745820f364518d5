"""A facade made before a fork in the child: the child's first use gives it a pool
and locks of its own, and what a run of the parent's had marked is as before
that run.  Each case runs in a fresh interpreter that forks; a hang fails the
test through the time-out, and the whole process group is killed."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from .conftest import COMPONENT_MODULES

SCRIPT = """
import json, os, sys, threading
import numpy as np
for name in %r:
    sys.modules[name] = None  # no components: the members below answer for themselves
from korvane_ai.conductor import KorvaneAIFramework

fw = KorvaneAIFramework()
names = ("sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals")
for name in names:
    fw.enable_model(name)
data = np.ones((4, 3))
first = fw.train(data, epochs=1)  # the pool's workers now exist, idle
held, release = threading.Event(), threading.Event()

def holder():  # the registry's lock, held by a parent thread at the fork
    with fw.lock:
        held.set()
        release.wait(60)

threading.Thread(target=holder).start()
held.wait(30)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    result = fw.train(data, epochs=2)
    answer = {"statuses": sorted({r["status"] for r in result.values()}), "trained": sorted(result),
              "disabled": fw.disable_model("sb3"), "history": len(fw.training_history)}
    os.write(w, json.dumps(answer).encode())
    sys.exit(0)
os.close(w)
with os.fdopen(r) as pipe:
    child = json.loads(pipe.read())
_, status = os.waitpid(pid, 0)
release.set()
again = fw.train(data, epochs=1)  # the parent's pool and lock still serve it
print(json.dumps({"child": child, "exit": os.waitstatus_to_exitcode(status), "parent": sorted(again),
                  "states": fw.model_states["sb3"]}))
"""


def run(script, timeout=120):
    """Runs the script in a new interpreter in a session of its own; answers the
    JSON of its last line."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the script and its children
        out, err = proc.communicate()
        out = None
    if out is None:
        pytest.fail(f"no answer within {timeout} s: a process hung\n{err}")
    assert proc.returncode == 0, err
    return json.loads(out.splitlines()[-1])


def test_training_in_a_forked_child():
    names = sorted(["sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals"])
    assert run(SCRIPT % (COMPONENT_MODULES,)) == {
        "child": {"statuses": ["skipped"], "trained": names, "disabled": True, "history": 2},
        "exit": 0, "parent": names, "states": "enabled"}


# A facade whose agent trains until the parent lets it go (at once in a child),
# and fork(work), which answers work()'s JSON from a forked child.
PRELUDE = """
import json, os, sys, threading, time
from concurrent.futures import ThreadPoolExecutor
import numpy as np
for name in %r:
    sys.modules[name] = None
from korvane_ai.conductor import KorvaneAIFramework

PARENT = os.getpid()
data = np.ones((4, 3))


class Agent:
    model = object()  # an agent to train

    def __init__(self, pause=0.0):
        self.pause, self.started, self.release = pause, threading.Event(), threading.Event()

    def train(self, timesteps):
        if os.getpid() == PARENT:
            self.started.set()
            time.sleep(self.pause)
            assert self.release.wait(60)


def fork(work, exit=sys.exit):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            answer = work()
        except BaseException as exc:
            answer = "child failed: %%r" %% (exc,)
        os.write(w, json.dumps(answer).encode())
        exit(0)
    os.close(w)
    with os.fdopen(r) as pipe:
        answer = json.loads(pipe.read())
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    return answer
""" % (COMPONENT_MODULES,)


def test_the_pool_read_directly_in_a_child_is_the_childs():
    answer = run(PRELUDE + textwrap.dedent("""
    fw, other = KorvaneAIFramework(), KorvaneAIFramework()
    fw.enable_model("chart_signals")
    fw.train(data, epochs=1)  # the pool's worker now exists, idle
    inherited = fw.executor

    def child():
        # before any method call: the attribute itself is this process's pool
        got = fw.executor.submit(os.getpid).result(timeout=5)
        mine = ThreadPoolExecutor(1)
        other.executor = mine  # set in the child before its first use: it stays
        other.enable_model("chart_signals")
        other.train(data, epochs=1)
        return {"ran": got == os.getpid(), "fresh": fw.executor is not inherited,
                "kept": other.executor is mine and mine._threads != set()}

    answer = fork(child)
    mine = ThreadPoolExecutor(2)
    fw.executor = mine  # the parent reads back what it set, and trains on it
    fw.train(data, epochs=1)
    print(json.dumps({"child": answer, "parent": [fw.executor is mine, vars(fw)["executor"] is mine,
                                                  len(mine._threads), inherited._shutdown]}))
    """))
    assert answer == {"child": {"ran": True, "fresh": True, "kept": True}, "parent": [True, True, 1, False]}


def test_a_child_forked_while_the_parent_trains():
    answer = run(PRELUDE + textwrap.dedent("""
    fw = KorvaneAIFramework()
    for name in ("sb3", "xgboost", "exposure_guard"):
        fw.enable_model(name)
    fw.sb3 = Agent()
    before = dict(fw.model_states)
    results = []
    runner = threading.Thread(target=lambda: results.append(fw.train(data, epochs=1)))
    runner.start()
    assert fw.sb3.started.wait(60)
    during = [fw.is_training, fw.model_states["sb3"]]

    def child():
        seen = [fw.is_training, dict(fw.model_states), fw.get_enabled_models()]
        result = fw.train(data, epochs=1)
        return {"seen": seen, "trained": {n: r["status"] for n, r in result.items()},
                "after": [fw.is_training, dict(fw.model_states)]}

    answer = fork(child)
    fw.sb3.release.set()
    runner.join(60)
    print(json.dumps(dict(answer, before=before, during=during, parent=[fw.is_training, dict(fw.model_states)],
                          ran=sorted(results[0]))))
    """))
    before = answer["before"]
    assert before["sb3"] == "enabled" and before["ensemble"] == "disabled"
    # in the child the run's marks are as before the run: it trains and asks the member again
    assert answer["seen"] == [False, before, ["sb3", "xgboost", "exposure_guard"]]
    assert answer["trained"] == {"sb3": "completed", "xgboost": "skipped", "exposure_guard": "skipped"}
    assert answer["after"] == [False, before]
    # the parent's run is as it was: marked while it ran, settled at its end
    assert answer["during"] == [True, "training"]
    assert answer["parent"] == [False, before] and answer["ran"] == ["exposure_guard", "sb3", "xgboost"]


def test_children_forked_at_any_moment_of_runs():
    answer = run(PRELUDE + textwrap.dedent("""
    import random
    fw = KorvaneAIFramework()
    for name in ("sb3", "xgboost", "chart_signals"):
        fw.enable_model(name)
    fw.sb3 = Agent(pause=0.002)
    fw.sb3.release.set()
    fw.model_states["exposure_guard"] = "idle"  # a state of the caller's own, never trained
    before = dict(fw.model_states)
    stop = threading.Event()

    def runs():
        while not stop.is_set():
            fw.train(data, epochs=1)

    runner = threading.Thread(target=runs)
    runner.start()
    seen, mid = [], 0
    for _ in range(40):
        time.sleep(random.uniform(0, 0.004))
        mid += fw.is_training
        seen.append(fork(lambda: [fw.is_training, dict(fw.model_states)], exit=os._exit))
    stop.set()
    runner.join(60)
    print(json.dumps({"seen": seen, "before": before, "mid": mid, "parent": dict(fw.model_states)}))
    """))
    assert answer["mid"] > 0  # forks landed inside runs
    assert answer["seen"] == [[False, answer["before"]]] * 40
    assert answer["parent"] == answer["before"]
