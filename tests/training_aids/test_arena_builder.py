"""Environment builder: the real pipeline, monitor and trading environment in one call."""
import gymnasium
import numpy as np
import pandas as pd
import pytest

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.modules import arena_builder
from korvane_ai.modules.arena_builder import KorvaneEnvironment, build_env
from korvane_ai.modules.monitoring import MonitoringModule
from korvane_ai.trading_arena import BaseEnvironment


def test_default_build_prepares_features_and_trades_at_raw_prices(bars):
    ohlcv, ind = bars
    env = build_env(None, ohlcv, ind)
    assert isinstance(env, KorvaneEnvironment) and isinstance(env, BaseEnvironment)
    assert isinstance(env, gymnasium.Env)

    assert isinstance(env.monitor, MonitoringModule)
    assert env.monitor.session["session_type"] == "training"
    assert env.monitor.session["metadata"] == {"builder": "arena_builder"}

    # the default configuration's trading section becomes the environment's settings
    trading = KorvaneAIConfig().trading
    assert env.config["take_profit"] == trading.take_profit and env.max_positions == trading.max_positions

    md = env.market_data
    assert list(md.columns[:7]) == ["open", "high", "low", "close", "volume", "indicator_0", "indicator_1"]
    assert len(md) == 80 and "sma_20" in md.columns
    assert np.allclose(md[["open", "high", "low", "close", "volume"]].to_numpy(), ohlcv)
    assert not np.allclose(md["indicator_0"].to_numpy(), ind[:, 0])  # scaled by the pipeline

    obs, _ = env.reset(seed=0)
    assert obs.shape == (545,) and obs.dtype == np.float32
    rewards = [env.step(a)[1] for a in (1, 0, 3)]
    steps = env.monitor.trading_steps
    assert [s["action"] for s in steps] == [1, 0, 3]
    assert [s["reward"] for s in steps] == rewards
    assert steps[-1]["positions"] == 0 and steps[-1]["equity"] == env.equity


@pytest.mark.parametrize("session_type", ["evaluation", "Training", ""])
def test_session_type_reaches_the_monitor_unchanged(bars, session_type):
    ohlcv, ind = bars
    env = build_env(None, ohlcv, ind, session_type=session_type)
    assert env.monitor.session["session_type"] == session_type


def test_configuration_forms(bars):
    ohlcv, ind = bars
    settings = {"initial_balance": 777.0, "min_data_length": 90}
    env = build_env(settings, ohlcv, ind)
    assert env.config is settings and env.initial_balance == 777.0
    assert len(env.market_data) == 90  # the pipeline padded to its minimum length

    cfg = KorvaneAIConfig(initial_balance=5000.0, min_data_length=100)
    env = build_env(cfg, ohlcv, None, "evaluation")
    assert env.initial_balance == 5000.0 and len(env.market_data) == 100
    assert "indicator_0" not in env.market_data.columns

    env = build_env({}, ohlcv, ind)  # falsy: a default configuration object
    assert env.config["max_positions"] == KorvaneAIConfig().trading.max_positions


def test_frames_as_input(bars):
    ohlcv, ind = bars
    index = pd.date_range("2024-01-01", periods=len(ohlcv), freq="D")
    frame = pd.DataFrame(ohlcv, columns=["open", "high", "low", "close", "volume"], index=index)
    frame["symbol"] = "ABC"  # not a bar column: left out
    env = build_env(None, frame, pd.DataFrame({"my_signal": ind[:, 0]}, index=index))
    assert "my_signal" in env.market_data.columns and "symbol" not in env.market_data.columns
    assert np.allclose(env.market_data["close"].to_numpy(), ohlcv[:, 3])


@pytest.mark.parametrize("call, error", [
    (lambda o, i: build_env(None, o, i, None), TypeError),
    (lambda o, i: build_env(None, o, i, session_type=1), TypeError),
    (lambda o, i: build_env(None, o, i, type("S", (str,), {})("training")), TypeError),
    (lambda o, i: build_env(None, o), TypeError),
    (lambda o, i: build_env(None, o, i, "training", 5), TypeError),
    (lambda o, i: build_env(None, o, i, mode="x"), TypeError),
    (lambda o, i: build_env(None, o[:, :4], i), ValueError),
    (lambda o, i: build_env(None, o, i[:10]), ValueError),
    (lambda o, i: build_env(None, o, pd.DataFrame({"close": i[:, 0]})), ValueError),
])
def test_argument_errors(bars, call, error):
    ohlcv, ind = bars
    with pytest.raises(error):
        call(ohlcv, ind)


def test_pipeline_failure_comes_before_the_monitoring_session(bars, monkeypatch):
    ohlcv, ind = bars
    started = []

    class Recorder(MonitoringModule):
        def start_session(self, **kwargs):
            started.append(kwargs)
            return super().start_session(**kwargs)

    monkeypatch.setattr(arena_builder, "MonitoringModule", Recorder)
    broken = ohlcv.copy()
    broken[5, 1] = broken[5, 2] - 1.0  # high below low
    with pytest.raises(ValueError, match="OHLC data consistency check failed"):
        build_env(None, broken, ind)
    assert started == []
    build_env(None, ohlcv, ind, "evaluation")
    assert started == [{"session_type": "evaluation", "metadata": {"builder": "arena_builder"}}]


def test_module_needs_its_neighbours(run_py):
    out, _ = run_py("""
        import json, sys
        sys.modules["korvane_ai.feature_pipeline"] = None
        try:
            import korvane_ai.modules.arena_builder
            print(json.dumps("imported"))
        except ImportError as e:
            print(json.dumps(type(e).__name__))
    """)
    assert out == "ModuleNotFoundError"  # the failed import itself, as a Python module shows it
