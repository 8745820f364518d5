"""Facade fixtures: a facade with every component blocked, members written in
Python that answer through the same operations as the real members, and a
directory-backed storage object with the storage contract's file operations."""
import logging
import shutil
import sys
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
def caplog_info(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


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
