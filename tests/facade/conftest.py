"""Facade fixtures: a facade with every component blocked, members written in
Python that answer through the same operations as the real members, and a
directory-backed storage object with the storage contract's file operations."""
import io
import logging
import shutil
import sys
import zipfile
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

COMPONENT_MODULES = [
    "korvane_ai.modules.agent_zoo",
    "korvane_ai.modules.booster_head",
    "korvane_ai.modules.calibration",
    "korvane_ai.modules.exposure_guard",
    "korvane_ai.modules.chart_signals",
    "korvane_ai.utils.bucket_backend",
    "korvane_ai.utils.disk_backend",
    "korvane_ai.utils.persistence_hub",
    "korvane_ai.modules.replay_engine",
    "korvane_ai.modules.hook_dispatcher",
    "korvane_ai.modules.feed_hub",
]

LOGGER = "korvane_ai.conductor"


@pytest.fixture
def no_components(monkeypatch):
    """Every component module import fails with ImportError, whatever is built."""
    for name in COMPONENT_MODULES:
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
def framework(no_components):
    from korvane_ai.conductor import KorvaneAIFramework

    fw = KorvaneAIFramework()
    yield fw
    fw.executor.shutdown(wait=True)


@pytest.fixture
def local_store(monkeypatch, tmp_path):
    """The local model store of a facade built with real storage, in the test's own directory."""
    monkeypatch.setenv("LOCAL_MODEL_PATH", str(tmp_path / "models"))
    return tmp_path / "models"


@pytest.fixture
def caplog_info(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    """The facade's log lines, of one level when given."""
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


class DirStorage:
    """A storage object over a directory: upload_file / download_file answer True or False."""

    def __init__(self, root):
        self.root = Path(root)

    def upload_file(self, local_path, remote_path, metadata=None):
        dest = self.root / remote_path
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(local_path, dest)
        return True

    def download_file(self, remote_path, local_path):
        src = self.root / remote_path
        if not src.is_file():
            return False
        shutil.copyfile(src, local_path)
        return True


@pytest.fixture
def storage(tmp_path):
    return DirStorage(tmp_path / "store")


# Members written in Python with the real members' operations.

class AgentWrapper:
    """Like the agent wrapper: `model` holds the agent, predict_action answers (code, confidence)."""

    def __init__(self, answer=(1, 0.8), model=True, space_shape=None):
        self.model = SimpleNamespace(observation_space=SimpleNamespace(shape=space_shape)) if model else None
        self.answer = answer
        self.seen = []

    def predict_action(self, observation):
        self.seen.append(observation)
        return self.answer


class Booster:
    """Like the boosted-tree module: `model` is the fitted classifier, predict_proba answers rows x classes."""

    def __init__(self, proba=(0.1, 0.2, 0.7, 0.0), fitted=True, fail=None):
        self.model = object() if fitted else None
        self.proba = proba
        self.fail = fail
        self.seen = []

    def predict_proba(self, X):
        self.seen.append(X)
        if self.fail:
            raise RuntimeError(self.fail)
        return np.array([self.proba])

    def predict(self, X):  # the random answer of an unfitted module must never be asked
        raise AssertionError("predict must not be called")


class RiskNet:
    """Like the risk network: gru.input_size wide features, assess(features, positions) -> record."""

    def __init__(self, width=5, risk=0.9):
        self.gru = SimpleNamespace(input_size=width)
        self.risk = risk
        self.calls = []

    def assess(self, market_features, positions):
        self.calls.append((market_features, positions))
        return SimpleNamespace(
            risk_score=self.risk, position_size_adjustment=1.0, max_positions_allowed=3,
            stop_loss_adjustment=0.02, take_profit_adjustment=0.04,
            warnings=["high_risk_market"] if self.risk > 0.7 else [],
        )


def enable_all(fw, names=("sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals")):
    for name in names:
        assert fw.enable_model(name) is True


@pytest.fixture
def fakes():
    """The Python members and helpers above (test modules cannot import conftest)."""
    return SimpleNamespace(AgentWrapper=AgentWrapper, Booster=Booster, RiskNet=RiskNet, DirStorage=DirStorage,
                           enable_all=enable_all, LOGGER=LOGGER)


# Real members on a facade whose own component imports are blocked.

SAMPLE = Path(__file__).resolve().parents[2] / "data" / "sample_ohlcv.csv"


@pytest.fixture(scope="session")
def market():
    """The sample bars scaled near 1 (prices / 100, volume / 1e6), timestamp-indexed."""
    import pandas as pd

    bars = pd.read_csv(SAMPLE, index_col="timestamp", parse_dates=True)
    return bars.assign(open=bars.open / 100, high=bars.high / 100, low=bars.low / 100, close=bars.close / 100,
                       volume=bars.volume / 1e6)


def row_env(frame, episode=64):
    """One row of the frame's numeric columns per step; buying before a rise pays, anything else costs."""
    import gymnasium as gym
    from gymnasium import spaces

    rows = frame.select_dtypes("number").to_numpy(np.float32)
    close = frame["close"].to_numpy()

    class Rows(gym.Env):
        observation_space = spaces.Box(-np.inf, np.inf, (rows.shape[1],), np.float32)
        action_space = spaces.Discrete(4)

        def reset(self, seed=None, options=None):
            super().reset(seed=seed)
            self.t = int(self.np_random.integers(0, len(rows) - episode - 1))
            self.start = self.t
            return rows[self.t], {}

        def step(self, action):
            up = close[self.t + 1] > close[self.t]
            reward = 1.0 if (int(action) == 1) == up else -1.0
            self.t += 1
            return rows[self.t], reward, self.t - self.start >= episode, False, {}

    return Rows()


def small_config():
    from korvane_ai.config import KorvaneAIConfig

    cfg = KorvaneAIConfig(algorithms={"PPO": {"learning_rate": 3e-3, "seed": 0, "n_steps": 128, "batch_size": 64}})
    cfg.model.xgb_n_estimators = 10
    return cfg


def attach(fw, **members):
    """Put real members into the facade's slots and models map, enabled."""
    slots = {"sb3": "sb3", "xgboost": "xgboost", "ensemble": "ensemble_calibrator", "chart_signals": "chart_signals"}
    for name, member in members.items():
        setattr(fw, slots[name], member)
        fw.models[name] = member
        fw.model_states[name] = "enabled"
    return fw


@pytest.fixture
def real():
    """Builders of the real members: a small PPO agent on row_env, boosted trees, the calibrator."""
    def agent(frame):
        from korvane_ai.modules.agent_zoo import Baseline3Integration

        w = Baseline3Integration(small_config())
        w.create("PPO", row_env(frame))
        return w

    def trees():
        from korvane_ai.modules.booster_head import XGBoostModule

        return XGBoostModule(small_config())

    def calibrator():
        from korvane_ai.modules.calibration import EnsembleCalibrator

        return EnsembleCalibrator()

    return SimpleNamespace(agent=agent, trees=trees, calibrator=calibrator, attach=attach, row_env=row_env,
                           config=small_config)


@pytest.fixture
def facade(monkeypatch):
    """A facade built with every component import blocked; afterwards the real modules import again,
    so tests attach the real members they need."""
    from korvane_ai.conductor import KorvaneAIFramework

    with monkeypatch.context() as m:
        for name in COMPONENT_MODULES:
            m.setitem(sys.modules, name, None)
        fw = KorvaneAIFramework()
    yield fw
    fw.executor.shutdown(wait=True)


# Stored models: packs, old and new.


@pytest.fixture
def saver(storage, monkeypatch):
    from korvane_ai.utils.save_model import ModelSaver

    monkeypatch.delenv("KORVANE_AI_MODEL_SIGNING_KEY", raising=False)
    return ModelSaver(persistence_hub=storage)


def save(saver, model, **kw):
    return saver.save_model(model=model, model_name="n", model_type="custom", broker="b", symbol="s",
                            timeframe="1d", **kw)


def old_pack(model):
    """A model pack as written before boosters were kept as JSON: each booster as UBJSON in xgboost/<n>.ubj."""
    import pickle
    import xgboost

    boosters = {}

    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            if isinstance(obj, xgboost.core.Booster):
                key = f"xgboost/{len(boosters)}.ubj"
                boosters[key] = bytes(obj.save_raw("ubj"))
                return ("xgboost", key)
            return None

    payload = io.BytesIO()
    Pickler(payload, 4).dump(model)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("korvane_model.json", '{"format": "korvane-model", "version": 1}')
        z.writestr("object.pkl", payload.getvalue())
        for key, raw in boosters.items():
            z.writestr(key, raw)
    return out.getvalue()


def trained_trees(classes=2, estimators=5):
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.modules.booster_head import XGBoostModule

    X = np.random.default_rng(1).normal(size=(90, 4))
    y = (np.abs(X[:, 0]) * classes).astype(int) % classes
    cfg = KorvaneAIConfig()
    cfg.model.xgb_n_estimators = estimators
    trees = XGBoostModule(cfg)
    trees.train(X, y, epochs=1)
    return trees, X
