import itertools
import math
from collections import OrderedDict

import numpy as np
import pytest

from korvane_ai.modules.decision_picker import ActionSelector, ActionType, CloseOrderDecision, RiskAssessment


def risk(score, size=0.4):
    return RiskAssessment(risk_score=score, position_size_adjustment=size, max_positions_allowed=1,
                          stop_loss_adjustment=1.0, take_profit_adjustment=1.0)


@pytest.fixture
def sel():
    return ActionSelector()


@pytest.mark.parametrize("logits", [None, np.zeros(2), np.zeros(4), np.array([1.0, 0.0, 0.0])])
def test_close_priority_ignores_everything_else(sel, logits):
    d = sel.select(1, 0.2, CloseOrderDecision(should_close=True), logits, None, {"policy": 1, "ta": 1})
    assert (d.action, d.confidence, d.reasons, d.position_size) == (ActionType.CLOSE, 0.9, ["close_priority"], 0.0)


@pytest.mark.parametrize("close", [None, CloseOrderDecision(should_close=False)])
def test_no_close_goes_to_vote_with_default_ta(sel, close):
    # votes 2 and 2 agree; weights 0.8 and 0.33 over 1.13
    d = sel.select(2, 0.8, close, None, None)
    assert d.action == ActionType.HOLD and d.reasons == [] and d.position_size == 0.0
    assert d.confidence == pytest.approx(0.8 / (1.13 + 1e-12)) and round(d.confidence, 5) == 0.70796


class _SizeMethod:
    """Like a torch tensor: `size` is a method, so it never equals 3."""

    def size(self):
        return 3


@pytest.mark.parametrize("logits", [None, np.zeros(2), np.zeros(4), _SizeMethod()])
def test_wrong_size_logits_vote_hold_with_033(sel, logits):
    d = sel.select(0, 0.33, None, logits, None)
    assert d.action == ActionType.BUY and d.confidence == pytest.approx(0.5)  # tie: policy wins


def test_softmax_vote(sel):
    assert sel.select(0, 0.9, None, np.array([1.0, 1.0, 1.0]), None).action == ActionType.BUY
    # 1000, 0, 0 does not overflow: ta votes 0 with confidence 1.0 and outweighs 0.5
    d = sel.select(1, 0.5, None, np.array([1000.0, 0.0, 0.0]), None)
    assert d.action == ActionType.BUY and d.confidence == pytest.approx(1.0 / 1.5)
    # float32 logits keep numpy's float32 probabilities
    p = float(np.float32(1) / np.float32(3))
    d = sel.select(1, 0.2, None, np.ones(3, np.float32), None)
    assert d.action == ActionType.BUY and d.confidence == pytest.approx(p / (0.2 + p), rel=1e-10)


def test_disagreement_high_risk_holds_with_risk_size(sel):
    d = sel.select(0, 0.9, None, np.array([0.0, 5.0, 0.0]), risk(0.95, 0.25))
    assert (d.action, d.confidence, d.position_size) == (ActionType.HOLD, 0.6, 0.25)
    d = sel.select(0, 0.9, None, np.array([0.0, 5.0, 0.0]), risk(0.1, 0.25))
    p_ta = math.exp(5) / (math.exp(5) + 2)  # outweighs 0.9: ta wins without high risk
    assert d.action == ActionType.SELL and d.position_size == 0.25
    assert d.confidence == pytest.approx(p_ta / (0.9 + p_ta))


def test_weights_floor_and_reason(sel):
    d = sel.select(0, 0.9, None, np.array([0.0, 5.0, 0.0]), None, {"policy": -1, "ta": 0})
    assert d.action == ActionType.BUY and d.confidence == 0.5
    assert d.reasons == ["ensemble_weights=policy:0.50,ta:0.50"]


def test_weights_are_shares_so_confidence_stays_in_unit_range(sel):
    d = sel.select(0, 0.9, None, np.array([5.0, 0.0, 0.0]), None, {"policy": 3, "ta": 1})
    assert d.action == ActionType.BUY and d.confidence == 0.75
    assert d.reasons == ["ensemble_weights=policy:0.75,ta:0.25"]
    d = sel.select(0, 0.9, None, np.array([0.0, 5.0, 0.0]), None, {"policy": float("inf"), "ta": 1})
    assert (d.action, d.confidence, d.reasons) == (ActionType.BUY, 1.0, ["ensemble_weights=policy:1.00,ta:0.00"])


def test_partial_or_empty_weights(sel):
    d = sel.select(1, 0.5, None, np.array([1.0, 1.0, 1.0]), None, {"policy": 0.7})
    assert d.action == ActionType.SELL and d.confidence == pytest.approx(0.6)
    assert d.reasons == ["ensemble_weights=policy:0.60,ta:0.40"]
    assert sel.select(1, 0.5, None, np.array([1.0, 1.0, 1.0]), None, {}).reasons == []
    # the reason text is formatted as Python formats floats
    assert sel.select(0, float("inf"), None, None, None, {"policy": 0.7}).reasons == [
        "ensemble_weights=policy:nan,ta:0.00"]


def test_confidence_always_in_unit_interval(sel):
    confs = [0.0, 0.3, 1.0, 7.5, float("nan"), float("inf")]
    weights = [None, {}, {"policy": 5, "ta": 0.1}, {"policy": 0, "ta": 0}, {"policy": "2", "ta": 1e9}]
    logits = [None, np.array([3.0, -1.0, 0.5]), np.array([np.nan, 0.0, 0.0])]
    for c, w, lg, pa in itertools.product(confs, weights, logits, [0, 1, 2]):
        d = sel.select(pa, c, None, lg, None, w)
        assert 0.0 <= d.confidence <= 1.0, (c, w, lg, pa)


@pytest.mark.parametrize("args", [
    (True, 0.5, None, None, None),
    (np.int64(1), 0.5, None, None, None),
    (1, "high", None, None, None),
    (1, 0.5, None, None, None, OrderedDict(policy=1, ta=1)),
])
def test_argument_types(sel, args):
    with pytest.raises(TypeError):
        sel.select(*args)


def test_signature_errors(sel):
    with pytest.raises(TypeError):
        ActionSelector(1)
    with pytest.raises(TypeError):
        sel.select(1, 0.5, None, None)
    with pytest.raises(AttributeError):
        sel.select(1, 0.5, None, [1.0, 2.0, 3.0], None)  # a list has no size
    with pytest.raises((TypeError, IndexError)):
        sel.select(1, 0.5, None, np.array([[0.0, 5.0, 0.0]]), None)  # one row of three is not flat
    assert ActionSelector.__doc__ == "Combine multiple model predictions to choose final action."
    assert ActionSelector.select.__defaults__ == (None,)


def test_records_fall_back_to_top_level_module(tmp_path):
    """Without the package's data_structures the selector takes a top-level one."""
    import os
    import shutil
    import subprocess
    import sys

    import korvane_ai.modules.decision_picker as dp

    pkg = tmp_path / "korvane_ai" / "modules"
    pkg.mkdir(parents=True)
    (tmp_path / "korvane_ai" / "__init__.py").write_text("")
    (pkg / "__init__.py").write_text("")
    shutil.copy(dp.__file__, pkg)
    (tmp_path / "data_structures.py").write_text(
        "ActionType = CloseOrderDecision = RiskAssessment = TradingDecision = 'stand-in'\n")
    code = "import korvane_ai.modules.decision_picker as m; print(m.TradingDecision)"
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}  # the rest as given (a sanitized run preloads its runtime)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert out.stdout.strip() == "stand-in", out.stderr
    (tmp_path / "data_structures.py").unlink()
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert "No module named 'data_structures'" in out.stderr
