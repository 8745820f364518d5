"""mypy --strict against the package's stubs: the typed quickstart and stable-baselines3's own
loop on the environment pass, so do the facade's attributes and parameters as the README names
them, and a misspelt or mistyped use of the facade is an error."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import korvane_ai

ROOT = pathlib.Path(__file__).resolve().parents[2]
PKG = pathlib.Path(korvane_ai.__file__).resolve().parent

MISUSE = '''\
import numpy as np
from korvane_ai.conductor import KorvaneAIFramework

fw = KorvaneAIFramework()
fw.predictt([1])
fw.enable_model(3)
record = fw.predict([1], symbol=7)
trees = fw.xgboost
trees.train(np.zeros((1, 1)), [0])
ok: bool = fw.disable_model("xgboost")
fw.label_threshold = "high"
fw.evaluate("m", [], commission="low")
'''

# what the README names on the facade, used as it says
README_USES = '''\
from typing import Any, Dict

from korvane_ai.conductor import KorvaneAIFramework


def tuned(fw: KorvaneAIFramework) -> Dict[str, Any]:
    fw.label_threshold = 0.002
    fw.label_threshold = fw.label_threshold * 2
    return fw.evaluate("model-1", [], initial_balance=5000.0, commission=0.001, slippage=0.0005)
'''

# stable-baselines3's own loop on the environments: predict answers an ndarray
SB3_LOOP = '''\
from stable_baselines3 import PPO
from korvane_ai.modules.arena_builder import KorvaneEnvironment
from korvane_ai.trading_arena import BaseEnvironment


def run(env: BaseEnvironment, built: KorvaneEnvironment) -> float:
    model = PPO("MlpPolicy", env)
    obs, _ = env.reset()
    action, _ = model.predict(obs)
    obs, reward, terminated, truncated, info = env.step(action)
    action, _ = model.predict(built.reset()[0], deterministic=True)
    return reward + built.step(action)[1]
'''


# mypy reads only stubs and sources here, nothing native: the sanitized stage (which
# preloads ASan into Python) would run the same check again, slower.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="no native code involved")
def test_quickstart_passes_strict_and_misuse_of_the_facade_fails(tmp_path):
    (tmp_path / "misuse.py").write_text(MISUSE)
    (tmp_path / "sb3_loop.py").write_text(SB3_LOOP)
    (tmp_path / "readme_uses.py").write_text(README_USES)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PKG.parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.pop("MYPYPATH", None)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), str(ROOT / "examples" / "quickstart.py"), "misuse.py", "sb3_loop.py",
         "readme_uses.py"],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=1800,
    )
    errors = re.findall(r"^(\S+?):(\d+): error: .*\[([\w-]+)\]$", out.stdout, flags=re.M)
    assert {(pathlib.Path(f).name, int(line), code) for f, line, code in errors} == {
        ("misuse.py", 5, "attr-defined"),   # "KorvaneAIFramework" has no attribute "predictt"
        ("misuse.py", 6, "arg-type"),       # model_name is a str
        ("misuse.py", 7, "arg-type"),       # symbol is a str or None
        ("misuse.py", 9, "union-attr"),     # the boosted-tree slot may be empty
        ("misuse.py", 11, "assignment"),    # label_threshold is a float
        ("misuse.py", 12, "arg-type"),      # so is the commission
    }, out.stdout + out.stderr
    assert "predictt" in out.stdout
