"""Ensemble rules on tables of member answers."""
from collections import OrderedDict

import numpy as np
import pytest

RULES = ["_weighted_average_decision", "_voting_decision", "_stacking_decision", "_fallback_decision",
         "_enhanced_ensemble_decision"]
NO_VALID = {"action": "HOLD", "confidence": 0.5, "reasoning": "No valid predictions"}


@pytest.fixture
def fw(framework):
    framework.model_weights.update({"sb3": 0.4, "xgboost": 0.3, "chart_signals": 0.05})
    return framework


@pytest.mark.parametrize("predictions", [
    {},
    {"xgboost": np.array([1, 2]), "sb3": {"error": "boom"}, "chart_signals": {"confidence": 0.9},
     "exposure_guard": [("action", "BUY")], "other": None},
])
@pytest.mark.parametrize("rule", RULES)
def test_no_valid_answer(fw, rule, predictions):
    assert getattr(fw, rule)(predictions) == NO_VALID


# (method, answers, action, confidence, reasoning prefix, count)
TABLE = [
    ("weighted_average",
     {"sb3": {"action": "BUY", "confidence": 0.8}, "xgboost": {"action": "SELL", "confidence": 0.6},
      "chart_signals": {"action": "SELL", "confidence": 0.9}},
     "BUY", (0.8 * 0.4 + 0.6 * 0.3 + 0.9 * 0.05) / 0.75, "Weighted ensemble decision based on ", 3),
    ("voting",
     {"sb3": {"action": "BUY", "confidence": 0.8}, "xgboost": {"action": "SELL", "confidence": 0.6},
      "chart_signals": {"action": "SELL", "confidence": 0.9}},
     "SELL", 2.3 / 3, "Voting ensemble decision based on ", 3),
    ("stacking",
     {"sb3": {"action": "BUY", "confidence": 0.8}, "xgboost": {"action": "SELL", "confidence": 0.6}},
     "BUY", (0.8 * 0.4 + 0.6 * 0.3) / 0.7, "Weighted ensemble decision based on ", 2),
    # ties go to the action seen first
    ("weighted_average", {"a": {"action": "SELL", "confidence": 0.8}, "b": {"action": "BUY", "confidence": 0.6}},
     "SELL", 0.7, "Weighted ensemble decision based on ", 2),
    ("weighted_average", {"b": {"action": "BUY", "confidence": 0.6}, "a": {"action": "SELL", "confidence": 0.8}},
     "BUY", 0.7, "Weighted ensemble decision based on ", 2),
    ("voting", {"a": {"action": "SELL"}, "b": {"action": "BUY"}, "c": {"action": "BUY"}, "d": {"action": "SELL"}},
     "SELL", 0.5, "Voting ensemble decision based on ", 4),
    # confidence never moves the weighted winner
    ("weighted_average", {"sb3": {"action": "BUY", "confidence": 0.1}, "z": {"action": "SELL", "confidence": 0.99}},
     "BUY", (0.1 * 0.4 + 0.99 * 0.1) / 0.5, "Weighted ensemble decision based on ", 2),
    # any hashable action, confidences used unchanged, a single answer
    ("voting", {"a": {"action": None, "confidence": 85}}, None, 85.0, "Voting ensemble decision based on ", 1),
    ("Voting", {"a": {"action": "buy", "confidence": 1.7}, "b": {"action": "BUY", "confidence": -0.2},
                "c": {"action": "buy"}},
     "buy", 2.0 / 3, "Fallback decision based on ", 3),
    (None, {"a": {"action": 2}}, 2, 0.5, "Fallback decision based on ", 1),
]


@pytest.mark.parametrize("method, answers, action, confidence, prefix, n", TABLE)
def test_rules(fw, method, answers, action, confidence, prefix, n):
    fw.ensemble_method = method
    d = fw._enhanced_ensemble_decision(answers)
    assert list(d) == ["action", "confidence", "reasoning"]
    assert d["action"] == action
    assert d["confidence"] == pytest.approx(confidence, rel=1e-12)
    assert d["reasoning"] == f"{prefix}{n} models"


def test_stacking_equals_weighted_average(fw):
    answers = {"sb3": {"action": "SELL", "confidence": 0.3}, "xgboost": {"action": "BUY"}}
    assert fw._stacking_decision(answers) == fw._weighted_average_decision(answers)


def test_zero_weights_answer_no_valid(fw):
    fw.model_weights.update({"sb3": 0.0, "xgboost": 0.0})
    answers = {"sb3": {"action": "BUY", "confidence": 0.8}, "xgboost": {"action": "SELL", "confidence": 0.6}}
    assert fw._weighted_average_decision(answers) == NO_VALID
    assert fw._stacking_decision(answers) == NO_VALID
    assert fw._voting_decision(answers)["action"] == "BUY"
    fw.model_weights.update({"sb3": 1.0, "xgboost": -1.0})
    assert fw._weighted_average_decision(answers) == NO_VALID


class Sub(dict):
    pass


@pytest.mark.parametrize("bad", [None, [], OrderedDict(), Sub()])
@pytest.mark.parametrize("rule", RULES)
def test_predictions_type(fw, rule, bad):
    with pytest.raises(TypeError, match=r"Argument 'predictions' has incorrect type \(expected dict, got "):
        getattr(fw, rule)(bad)


def test_bad_answers_raise(fw):
    with pytest.raises(TypeError):
        fw._voting_decision({"a": {"action": ["BUY"]}})
    with pytest.raises(TypeError):
        fw._weighted_average_decision({"sb3": {"action": "BUY", "confidence": "high"}})


def test_dispatcher_calls_overrides_and_checks_result(framework):
    class Custom(type(framework)):
        def _voting_decision(self, predictions):
            return {"action": "SELL", "confidence": 1.0, "reasoning": "custom"}

        def _weighted_average_decision(self, predictions):
            return ["not", "a", "map"]

    with Custom({"ensemble_method": "voting"}) as fw:
        assert fw._enhanced_ensemble_decision({})["reasoning"] == "custom"
        fw.ensemble_method = "stacking"
        with pytest.raises(TypeError, match="expected dict, got list"):
            fw._enhanced_ensemble_decision({})
