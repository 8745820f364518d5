"""A facade made before a fork trains in the child: the child's first use gives
it a pool and locks of its own.  Runs in a fresh interpreter that forks; a hang
fails the test through the time-out, and the whole process group is killed."""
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


def test_training_in_a_forked_child():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCRIPT % (COMPONENT_MODULES,))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the script and its child
        out, err = proc.communicate()
        out = None
    if out is None:
        pytest.fail(f"no answer within 120 s: a process hung\n{err}")
    assert proc.returncode == 0, err
    names = sorted(["sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals"])
    assert json.loads(out.splitlines()[-1]) == {
        "child": {"statuses": ["skipped"], "trained": names, "disabled": True, "history": 2},
        "exit": 0, "parent": names, "states": "enabled"}
