"""What tools read from the compiled modules: inspect.signature, help()."""
import inspect
import json
import os
import pathlib
import pickle
import pydoc
import subprocess
import sys

import pytest

P = inspect.Parameter
HERE = pathlib.Path(__file__).parent


def test_every_public_callable_reads_like_python():
    # in a child: importing every module applies the import-time patches
    out = subprocess.run([sys.executable, str(HERE / "sigaudit.py"), "--json"], capture_output=True,
                         text=True, env=dict(os.environ), timeout=600)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["checked"] > 900  # every module was walked
    assert result["problems"] == []


def params(obj):
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def pk(name, default=P.empty):
    return (name, P.POSITIONAL_OR_KEYWORD, default)


def cases():
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.feature_pipeline import DataPreprocessor, preprocess_data
    from korvane_ai.model.account_records import UserModel
    from korvane_ai.modules.agent_zoo import Baseline3Integration
    from korvane_ai.trading_arena import BaseEnvironment
    from korvane_ai.utils import worker_pool

    return [
        (DataPreprocessor, [pk("config", None)]),
        (DataPreprocessor.preprocess_data,
         [pk("self"), pk("market_data"), pk("adaptive_gauges", None), pk("custom_indicators", None)]),
        (DataPreprocessor._calculate_ichimoku_safe, [pk("self"), pk("df"), pk("component")]),
        (preprocess_data, [pk("market_data"), pk("adaptive_gauges", None), pk("config", None)]),
        (KorvaneAIConfig.get, [pk("self"), pk("key"), pk("default", None)]),
        (KorvaneAIConfig.get_algorithm_config, [pk("self"), pk("name")]),
        (Baseline3Integration, [pk("config", None)]),
        (Baseline3Integration.create, [pk("self"), pk("algorithm"), pk("env")]),
        (Baseline3Integration.train, [pk("self"), pk("total_timesteps")]),
        (BaseEnvironment, [pk("config"), pk("market_data", None)]),
        (BaseEnvironment._calculate_reward, [pk("self")]),
        (BaseEnvironment._open_position, [pk("self"), pk("side"), pk("price")]),
        (BaseEnvironment._apply_market_impact, [pk("self"), pk("price"), pk("size"), pk("side")]),
        (BaseEnvironment._should_close_position, [pk("self"), pk("position")]),
        (UserModel.create_user, [pk("username"), pk("email"), pk("password"), pk("role", "user")]),
        (worker_pool.submit_task,
         [pk("task_func"), pk("task_name"), pk("timeout", None), ("args", P.VAR_POSITIONAL, P.empty),
          ("kwargs", P.VAR_KEYWORD, P.empty)]),
    ]


def test_parameter_names_defaults_and_kinds():
    for obj, expected in cases():
        assert params(obj) == expected, obj


def test_help_shows_the_parameter_lists_without_binding_internals():
    from korvane_ai.feature_pipeline import DataPreprocessor
    from korvane_ai.trading_arena import BaseEnvironment

    text = pydoc.render_doc(DataPreprocessor, renderer=pydoc.plaintext)
    assert "pybind11" not in text
    assert "__init__(self, config=None)" in text
    assert "preprocess_data(self, market_data, adaptive_gauges=None, custom_indicators=None)" in text
    text = pydoc.render_doc(BaseEnvironment._open_position, renderer=pydoc.plaintext)
    assert "pybind11" not in text
    assert "_open_position(self, side, price)" in text


def test_signed_methods_bind_call_and_fail_as_before():
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.feature_pipeline import DataPreprocessor
    from korvane_ai.modules.incentive_tuner import RewardShaper

    shaper = RewardShaper(KorvaneAIConfig())
    assert list(inspect.signature(shaper.update_equity).parameters) == ["equity"]  # bound: no self
    shaper.update_equity(100.0)
    shaper.update_equity(equity=50.0)
    assert shaper.drawdown() == pytest.approx(0.5)
    assert RewardShaper.__dict__["update_equity"].__qualname__ == "RewardShaper.update_equity"
    assert RewardShaper.__dict__["update_equity"].__module__ == "korvane_ai.modules.incentive_tuner"
    with pytest.raises(TypeError, match="incompatible function arguments"):  # the binding's own text
        shaper.update_equity()
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        DataPreprocessor(KorvaneAIConfig())
    # bound methods pickle by name, as methods of Python classes do
    again = pickle.loads(pickle.dumps(shaper.get_reward_stats))
    assert again() == shaper.get_reward_stats()


def test_overrides_reach_the_base_hooks_through_super():
    from korvane_ai.trading_arena import BaseEnvironment
    import pandas as pd

    class Env(BaseEnvironment):
        def _calculate_reward(self):
            return super()._calculate_reward() + 1.0

    frame = pd.DataFrame({c: [1.0, 2.0, 3.0] for c in ("open", "high", "low", "close", "volume")})
    plain, env = BaseEnvironment({}, frame), Env({}, frame)
    plain.reset(), env.reset()
    assert env.step(1)[1] == plain.step(1)[1] + 1.0
