"""Wrong kinds of numbers across the package: each operation raises the
TypeError / OverflowError / ValueError Python gives, never RuntimeError."""
import math

import numpy as np
import pandas as pd
import pytest

NAN, INF, HUGE = math.nan, math.inf, 2**70


def bars(n=60):
    c = 100 + np.sin(np.arange(n) / 5.0)
    return pd.DataFrame({"open": c, "high": c + 1, "low": c - 1, "close": c, "volume": np.full(n, 1e3)},
                        index=pd.date_range("2024-01-01", periods=n, freq="h"))


class Shape:
    """An array-like whose row count is whatever the test says."""

    def __init__(self, rows):
        self.shape = (rows, 5)

    def __getitem__(self, key):
        return np.ones(3)


def sandbox(call):
    from korvane_ai.modules.price_sandbox import MarketSimulation
    return lambda: call(MarketSimulation())


def pool(call):
    def run():
        from korvane_ai.utils.worker_pool import ThreadManager
        m = ThreadManager(1)
        try:
            return call(m)
        finally:
            m.shutdown()
    return run


def backtest(config=None, action=None):
    def run():
        from korvane_ai.modules.replay_engine import BacktestEngine
        return BacktestEngine(config or {}).run_backtest(bars(), lambda window: action if action is not None else 0)
    return run


def env(config, action=0):
    def run():
        from korvane_ai.trading_arena import BaseEnvironment
        e = BaseEnvironment(config, bars())
        e.reset()
        return e.step(action)
    return run


def risk(threshold=None, cls_threshold=0.7):
    def run():
        from korvane_ai.data_structures import RiskAssessment
        Sub = type("Sub", (RiskAssessment,), {"HIGH_RISK_THRESHOLD": cls_threshold})
        return Sub(0.5, 1.0, 3, 1.0, 1.0).is_high_risk(threshold)
    return run


def database(**kwargs):
    def run():
        from korvane_ai.database.connection import DatabaseConnection
        return DatabaseConnection(**kwargs)
    return run


def selector(policy_action):
    def run():
        from korvane_ai.modules.decision_picker import ActionSelector
        return ActionSelector().select(policy_action, 0.5, None, np.array([0.1, 0.2, 0.7]), None)
    return run


def attention(d_model):
    def run():
        from korvane_ai.focus_layers import MultiHeadAttention
        return MultiHeadAttention(d_model, 2)
    return run


CASES = [
    # integers needed: a float (NaN and infinity included) is a TypeError, a huge int an OverflowError
    ("simulate multiplier huge", sandbox(lambda s: s.simulate(np.ones((9, 5)), ["quiet"], HUGE)), OverflowError),
    ("simulate multiplier float", sandbox(lambda s: s.simulate(np.ones((9, 5)), ["quiet"], 2.0)), TypeError),
    ("simulation seed nan", sandbox(lambda s: type(s)(NAN)), TypeError),
    ("base rows huge", sandbox(lambda s: s._simulate_regime(Shape(HUGE), "quiet", (0, 1), [1.0])), OverflowError),
    ("base rows float", sandbox(lambda s: s._simulate_regime(Shape(5.0), "quiet", (0, 1), [1.0])), TypeError),
    ("base rows text", sandbox(lambda s: s._simulate_regime(Shape("5"), "quiet", (0, 1), [1.0])), TypeError),
    ("backtest window huge", backtest({"window": HUGE}), OverflowError),
    ("backtest window float", backtest({"window": 1.5}), TypeError),
    ("strategy action infinity", backtest(action=INF), OverflowError),
    ("strategy action nan", backtest(action=NAN), ValueError),
    ("environment action float", env({}, 1.5), TypeError),
    ("environment action nan", env({}, NAN), TypeError),
    ("environment state_dim infinity", env({"state_dim": INF}), TypeError),
    ("environment state_dim huge", env({"state_dim": HUGE}), OverflowError),
    ("pool size huge", database(min_connections=HUGE, max_connections=HUGE), OverflowError),
    ("pool size float", database(min_connections=1.0), TypeError),
    ("attention width float", attention(8.0), TypeError),
    ("selector action text", selector("1"), TypeError),
    ("selector action huge", selector(HUGE), OverflowError),
    # real numbers needed: text or a list is a TypeError, NaN where Python refuses it a ValueError
    ("task time-out text", pool(lambda m: m.submit_task(int, "t", "5")), TypeError),
    ("task time-out nan", pool(lambda m: m.submit_task(int, "t", NAN)), ValueError),
    ("result wait text", pool(lambda m: m.get_task_result(m.submit_task(int, "t"), timeout="1")), TypeError),
    ("wait for all list", pool(lambda m: m.wait_for_all([1])), TypeError),
    ("backtest periods text", backtest({"periods_per_year": "252"}), TypeError),
    ("backtest position size list", backtest({"position_size": [1]}), TypeError),
    ("mean reversion alpha text", sandbox(lambda s: s._mean_reverting(np.ones(3), "0.9")), TypeError),
    ("drift bound text", sandbox(lambda s: s.simulate(np.ones((9, 5)), ["quiet"], 1, ("a", 1))), TypeError),
    ("risk threshold text", risk("0.5"), TypeError),
    ("risk class threshold text", risk(cls_threshold="0.7"), TypeError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_wrong_numbers_raise_what_python_raises(call, error):
    with pytest.raises(Exception) as info:
        call()
    assert isinstance(info.value, error) and not isinstance(info.value, RuntimeError), \
        f"{type(info.value).__name__}: {info.value}"
    assert "Unable to cast" not in str(info.value)
