"""End-to-end fixtures: the facade with its real components, the sample bars,
and a tiny market environment (the webhook sink is in tests/conftest.py)."""
import logging
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

SAMPLE = Path(__file__).resolve().parents[2] / "data" / "sample_ohlcv.csv"


@pytest.fixture(scope="module", autouse=True)
def one_torch_thread():
    """Small networks train faster on one thread than on a shared, busy machine."""
    torch = pytest.importorskip("torch")
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="session")
def bars():
    return pd.read_csv(SAMPLE, index_col="timestamp", parse_dates=True)


@pytest.fixture(scope="session")
def ohlc(bars):
    """Open, high, low and close of the sample bars, scaled near 1."""
    return bars[["open", "high", "low", "close"]].to_numpy(np.float32) / 100.0


def make_config(**algorithms):
    from korvane_ai.config import KorvaneAIConfig

    return KorvaneAIConfig(algorithms=algorithms) if algorithms else KorvaneAIConfig()


@pytest.fixture
def framework(monkeypatch, tmp_path):
    """A facade over the real configuration and components; its pool is shut at the end.
    Its local model store lies in the test's own directory."""
    from korvane_ai.conductor import KorvaneAIFramework

    monkeypatch.setenv("LOCAL_MODEL_PATH", str(tmp_path / "models"))
    with KorvaneAIFramework(make_config(PPO={"learning_rate": 3e-3, "seed": 0})) as fw:
        yield fw


def only(fw, *names):
    """Leave exactly these registry members enabled."""
    for name in list(fw.model_configs):
        (fw.enable_model if name in names else fw.disable_model)(name)
    return fw


def bull_env(ohlc, episode=32):
    """One bar per step as the observation; buying (action 1) always pays, anything else costs."""
    import gymnasium as gym
    from gymnasium import spaces

    class BullMarket(gym.Env):
        observation_space = spaces.Box(-np.inf, np.inf, (4,), np.float32)
        action_space = spaces.Discrete(4)

        def reset(self, seed=None, options=None):
            super().reset(seed=seed)
            self.t = 0
            return ohlc[0], {}

        def step(self, action):
            self.t += 1
            return ohlc[self.t], 1.0 if int(action) == 1 else -1.0, self.t >= episode, False, {}

    return BullMarket()


def candle_labels(x):
    """0 for a flat bar, 1 for a rising one, 2 for a falling one (the environment's action codes)."""
    move = (x[:, 3] - x[:, 0]) / x[:, 0]
    return np.where(np.abs(move) < 0.002, 0, np.where(move > 0, 1, 2))


@pytest.fixture
def tools():
    """Helpers above, for the test modules (which cannot import conftest)."""
    from types import SimpleNamespace

    return SimpleNamespace(only=only, bull_env=bull_env, candle_labels=candle_labels)


@pytest.fixture
def caplog_errors(caplog):
    caplog.set_level(logging.INFO, logger="korvane_ai")
    return caplog
