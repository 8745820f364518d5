"""Fixtures for the boosted trees, environment builder, policy validator and patches."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# xgboost's default thread count spins every core; on a shared machine a tiny fit
# then takes seconds.  Two threads keep the tests fast.
os.environ.setdefault("OMP_NUM_THREADS", "2")


@pytest.fixture(autouse=True, scope="session")
def _few_xgboost_threads():
    try:
        import xgboost
    except Exception:  # pragma: no cover - xgboost is installed here
        yield
        return
    xgboost.set_config(nthread=2)
    yield


@pytest.fixture
def small_cfg():
    from korvane_ai.config import KorvaneAIConfig

    return KorvaneAIConfig(model={"xgb_n_estimators": 15, "xgb_max_depth": 3, "xgb_learning_rate": 0.3,
                                  "xgb_top_k_features": 2})


@pytest.fixture
def labelled():
    """120 rows, 5 columns; the class (0, 1 or 2) depends on columns 1 and 3 only."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(120, 5))
    y = (X[:, 1] > 0).astype(int) + (X[:, 3] > 0.3).astype(int)
    return X, y


@pytest.fixture
def bars():
    """80 consistent OHLCV bars and two indicator columns."""
    rng = np.random.default_rng(3)
    n = 80
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    open_ = close + rng.normal(0, 0.3, n)
    high = np.maximum(open_, close) + 0.5
    low = np.minimum(open_, close) - 0.5
    volume = rng.uniform(1e3, 2e3, n)
    return np.column_stack([open_, high, low, close, volume]), rng.normal(size=(n, 2))


@pytest.fixture
def run_py(tmp_path):
    """Run code in a fresh interpreter (import-time effects); answers its last stdout line as JSON."""

    def run(code, env=None, path=()):
        pythonpath = [str(p) for p in path] + [p for p in sys.path if p]
        full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath))
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=full_env, cwd=tmp_path, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr

    return run
