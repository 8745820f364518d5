"""predict: input forms, batches and the ensemble road over members in the slots."""
import logging
from types import SimpleNamespace

import numpy as np
import pytest
import torch

BARS = {"open": [1.0, 2.0, 3.0], "high": [2.0, 3.0, 4.0], "low": [0.5, 1.5, 2.5], "close": [1.5, 2.5, 3.5],
        "volume": [10.0, 20.0, 30.0], "note": "ignored"}
MISSING = "Market data must contain 'open', 'high', 'low', 'close' fields"


@pytest.fixture
def agent_fw(framework, fakes):
    """A facade whose only member is an agent wrapper that records what it is asked."""
    framework.sb3 = fakes.AgentWrapper(answer=(1, 0.8))
    framework.enable_model("sb3")
    return framework


@pytest.mark.parametrize("data, shape", [
    (BARS, (3, 5)),
    ({k: v for k, v in BARS.items() if k != "volume"}, (3, 4)),
    ({"open": [1], "high": [2], "low": [0], "close": [1], "volume": [9]}, (1, 5)),
    ({"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5}, (4,)),
    (np.ones((60, 5)), (60, 5)),
])
def test_input_forms(agent_fw, data, shape):
    record = agent_fw.predict(data)
    seen = agent_fw.sb3.seen[-1]
    assert seen.shape == shape
    if isinstance(data, dict):
        assert record["input_data"] is data
        assert seen[:, 3].tolist() == data["close"] if seen.ndim == 2 else seen.tolist() == [1.0, 2.0, 0.5, 1.5]
    else:
        assert record["input_data"] == {"data_shape": (60, 5)}


@pytest.mark.parametrize("data, error", [
    ({"open": [1], "high": [2], "low": [0]}, MISSING),
    ({"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 3.0}, "must match exactly"),
    ({"open": [1, 2], "high": [2], "low": [0], "close": [1]}, "inhomogeneous"),
])
def test_input_errors_leave_predict(agent_fw, data, error):
    with pytest.raises(ValueError, match=error):
        agent_fw.predict(data)


def test_input_without_shape_fails_at_the_record(agent_fw):
    # the members are asked first; only building the record needs the input's shape
    with pytest.raises(AttributeError, match="shape"):
        agent_fw.predict((1.0, 2.0, 0.5, 1.5))
    assert agent_fw.sb3.seen[-1].tolist() == [1.0, 2.0, 0.5, 1.5] and agent_fw.prediction_history == []


def test_argument_types(framework, caplog_info):
    class Text(str):
        pass

    cases = [({"model_id": 5}, "model_id", "int"), ({"symbol": Text("X")}, "symbol", "Text"),
             ({"prediction_type": None}, "prediction_type", "NoneType")]
    for kwargs, arg, got in cases:
        with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected str, got {got}\)"):
            framework.predict(np.ones(4), **kwargs)
    with pytest.raises(TypeError, match="Argument 'market_data_list'"):
        framework._predict_batch((1, 2))
    assert caplog_info.records == []


def test_no_member_and_model_id_forms(framework, caplog_info):
    r = framework.predict(np.ones((2, 4)), model_id="")
    assert r["model_id"] == "ensemble" and (r["action"], r["confidence"], r["reasoning"]) == ("HOLD", 0.0,
                                                                                               "No models enabled")
    assert len(r) == 9 and framework.prediction_history == []
    assert caplog_info.records[-1].getMessage() == "No models enabled for prediction"
    # A model id without a storage object takes the ensemble road and shows the id.
    framework.enable_model("ensemble")
    r = framework.predict(np.ones((2, 4)), model_id="m-1")
    assert (r["model_id"], r["model_predictions"], r["reasoning"]) == ("m-1", {}, "No valid predictions")
    assert (r["action"], r["confidence"], r["prediction_value"]) == ("HOLD", 0.5, 0.5)
    assert framework.prediction_history == [r] and framework.prediction_history[0] is r


def test_batch(agent_fw, caplog_info):
    items = [np.ones(4), {"open": [1], "high": [2], "low": [0]}, [np.ones(4)]]
    b = agent_fw.predict(items, symbol="BTC")
    assert list(b) == ["batch_prediction_id", "model_id", "symbol", "prediction_type", "total_predictions",
                       "successful_predictions", "average_confidence", "predictions", "timestamp"]
    assert (b["model_id"], b["symbol"], b["total_predictions"], b["successful_predictions"]) == ("ensemble", "BTC", 3, 1)
    assert b["average_confidence"] == pytest.approx(0.8 / 3)
    first, bad, nested = b["predictions"]
    assert [e["index"] for e in b["predictions"]] == [0, 1, 2]
    assert (first["action"], first["confidence"], first["input_data"] is items[0]) == ("BUY", 0.8, True)
    assert first["prediction_id"] == agent_fw.prediction_history[0]["prediction_id"]
    assert (bad["prediction_id"], bad["confidence"], bad["reasoning"]) == ("batch_1_error", 0.0, "Error: " + MISSING)
    assert "Failed to predict for data point 1: " + MISSING in [r.getMessage() for r in caplog_info.records]
    assert (nested["prediction_id"], nested["confidence"], nested["reasoning"]) == ("batch_2", 0.0, "Batch prediction")
    empty = agent_fw.predict([])
    assert (empty["total_predictions"], empty["successful_predictions"], empty["average_confidence"],
            empty["predictions"]) == (0, 0, 0.0, [])


class ChartNet(torch.nn.Module):
    """A technical-analysis network: one input channel, fixed logits (buy, sell, hold)."""

    def __init__(self, logits=(0.0, 2.0, 0.0)):
        super().__init__()
        self.conv = torch.nn.Conv1d(1, 1, 1)
        self.logits = torch.tensor([list(logits)])
        self.seen = []

    def forward(self, x):
        self.seen.append((tuple(x.shape), self.training, torch.is_grad_enabled()))
        return self.logits


def test_ensemble_over_members(framework, fakes):
    framework.sb3 = fakes.AgentWrapper(answer=(1, 0.8))           # BUY
    framework.xgboost = fakes.Booster(proba=(0.1, 0.2, 0.7, 0.0))  # class 2: SELL
    framework.chart_signals = ChartNet()                           # SELL
    framework.exposure_guard = fakes.RiskNet(width=5, risk=0.9)    # high risk: HOLD
    framework.portfolio = ["position"]
    fakes.enable_all(framework)
    data = np.arange(50, dtype=float).reshape(10, 5)
    r = framework.predict(data)
    p = r["model_predictions"]
    assert list(p) == ["sb3", "xgboost", "exposure_guard", "chart_signals"]
    assert p["sb3"] == {"action": "BUY", "confidence": 0.8, "raw_action": 1}
    assert p["xgboost"] == {"action": "SELL", "confidence": 0.7, "class": 2}
    assert framework.xgboost.seen[0].tolist() == [[45.0, 46.0, 47.0, 48.0, 49.0]]
    assert (p["exposure_guard"]["action"], p["exposure_guard"]["confidence"]) == ("HOLD", 0.9)
    assert framework.exposure_guard.calls == [([45.0, 46.0, 47.0, 48.0, 49.0], ["position"])]
    sell = float(torch.softmax(torch.tensor([0.0, 2.0, 0.0]), 0)[1])
    assert p["chart_signals"]["action"] == "SELL"
    assert p["chart_signals"]["confidence"] == pytest.approx(sell)
    # the close column as a sequence, evaluated without gradients, training mode restored
    assert framework.chart_signals.seen == [((1, 10, 1), False, False)] and framework.chart_signals.training
    w = framework.model_weights
    expected = (0.8 * w["sb3"] + 0.7 * w["xgboost"] + 0.9 * w["exposure_guard"] + sell * w["chart_signals"]) / (
        w["sb3"] + w["xgboost"] + w["exposure_guard"] + w["chart_signals"])
    assert r["action"] == "BUY"  # 0.4 against SELL 0.35 and HOLD 0.05
    assert r["confidence"] == pytest.approx(expected) and r["prediction_value"] == r["confidence"]
    assert r["reasoning"] == "Weighted ensemble decision based on 4 models"
    assert r["enabled_models"] == ["sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals"]
    assert r["ensemble_weights"] == w and r["ensemble_weights"] is not w


def test_untrained_and_failing_members(framework, fakes, caplog_info):
    framework.sb3 = fakes.AgentWrapper(model=False)
    framework.xgboost = fakes.Booster(fitted=False)
    framework.exposure_guard = fakes.RiskNet(width=8, risk=0.2)
    fakes.enable_all(framework, ["sb3", "xgboost", "exposure_guard"])
    r = framework.predict(np.ones((3, 5)))
    assert framework.sb3.seen == []
    assert list(r["model_predictions"]) == ["exposure_guard"]
    assert r["model_predictions"]["exposure_guard"] == {
        "error": "the risk network reads 8 features per observation, got 5"}
    assert "Model exposure_guard prediction failed: the risk network reads 8 features per observation, got 5" in [
        rec.getMessage() for rec in caplog_info.records if rec.levelno == logging.ERROR]
    assert (r["action"], r["reasoning"]) == ("HOLD", "No valid predictions")
    # a calm risk assessment is reported without a vote
    framework.exposure_guard = fakes.RiskNet(width=5, risk=0.2)
    framework.xgboost = fakes.Booster(fail="classifier broke")
    r = framework.predict(np.ones((3, 5)))
    assert r["model_predictions"]["xgboost"] == {"error": "classifier broke"}
    assert "action" not in r["model_predictions"]["exposure_guard"]
    assert r["model_predictions"]["exposure_guard"]["risk_score"] == 0.2
    # an observation that does not fit the agent's space
    framework.sb3 = fakes.AgentWrapper(space_shape=(7,))
    r = framework.predict(np.ones((3, 5)))
    assert "does not fit the agent's observation space" in r["model_predictions"]["sb3"]["error"]
    framework.sb3 = fakes.AgentWrapper(space_shape=(15,), answer=(2, 0.6))
    assert framework.predict(np.ones((3, 5)))["model_predictions"]["sb3"]["action"] == "SELL"
    assert framework.sb3.seen[-1].shape == (15,)
    # a table of bars is read through its latest bar, or its latest window of bars
    table = np.arange(15.0).reshape(3, 5)
    for space, expected in (((5,), table[-1]), ((2, 5), table[-2:]), ((1, 5), table[-1:])):
        framework.sb3 = fakes.AgentWrapper(space_shape=space)
        assert framework.predict(table)["model_predictions"]["sb3"]["action"] == "BUY"
        np.testing.assert_array_equal(framework.sb3.seen[-1], expected)
    framework.sb3 = fakes.AgentWrapper(space_shape=(4, 5))
    assert "does not fit" in framework.predict(table)["model_predictions"]["sb3"]["error"]


def test_decision_picker(agent_fw):
    calls = []

    class Picker:
        def select_action(self, predictions, **kwargs):
            calls.append((predictions, kwargs))
            return {"action": "SELL", "confidence": 0.66}

    agent_fw.decision_picker = Picker()
    r = agent_fw.predict(np.ones(4), horizon=3)
    assert calls == [({"sb3": {"action": "BUY", "confidence": 0.8, "raw_action": 1}}, {"horizon": 3})]
    assert (r["action"], r["confidence"], r["reasoning"]) == ("SELL", 0.66, "Ensemble decision")


def test_action_selector_road(agent_fw, fakes):
    ds = pytest.importorskip("korvane_ai.data_structures")
    picker_mod = pytest.importorskip("korvane_ai.modules.decision_picker")
    agent_fw.chart_signals = ChartNet(logits=(3.0, 0.0, 0.0))  # BUY
    agent_fw.enable_model("chart_signals")
    agent_fw.decision_picker = picker_mod.ActionSelector()
    r = agent_fw.predict(np.ones((5, 5)))
    assert r["action"] == "BUY"  # policy and technical vote agree
    assert r["reasoning"].startswith("Action selector decision: ensemble_weights=policy:")
    assert ds.ActionType.BUY.name == "BUY"


def test_history_and_ids(agent_fw):
    a, b = agent_fw.predict(np.ones(4)), agent_fw.predict(np.ones(4))
    assert a["prediction_id"] != b["prediction_id"] and len(a["prediction_id"]) == 36
    assert agent_fw.prediction_history[0] is a and agent_fw.prediction_history[1] is b
    assert list(a) == ["prediction_id", "model_id", "prediction_type", "prediction_value", "confidence", "action",
                       "reasoning", "model_predictions", "enabled_models", "ensemble_weights", "input_data",
                       "timestamp"]


def test_real_network_members(local_store):
    config = pytest.importorskip("korvane_ai.config")
    pytest.importorskip("korvane_ai.modules.exposure_guard")
    pytest.importorskip("korvane_ai.modules.chart_signals")
    from korvane_ai.conductor import KorvaneAIFramework

    with KorvaneAIFramework(config.KorvaneAIConfig()) as fw:
        assert fw.model_states["exposure_guard"] == fw.model_states["chart_signals"] == "enabled"
        for net in (fw.exposure_guard, fw.chart_signals):  # loaded weights: the networks are asked
            net.load_state_dict(net.state_dict())
        r = fw.predict(np.random.default_rng(0).random((30, 8)))
        risk, chart = r["model_predictions"]["exposure_guard"], r["model_predictions"]["chart_signals"]
        assert 0.0 <= risk["risk_score"] <= 1.0 and type(risk["assessment"]).__name__ == "RiskAssessment"
        assert chart["action"] in ("BUY", "SELL", "HOLD") and len(chart["logits"]) == 3
        assert fw.chart_signals.training  # the holder's mode is left as it was
        assert r["action"] in ("BUY", "SELL", "HOLD")


def test_untrained_networks_never_vote(local_store):
    config = pytest.importorskip("korvane_ai.config")
    pytest.importorskip("korvane_ai.modules.exposure_guard")
    torch = pytest.importorskip("torch")
    from korvane_ai.conductor import KorvaneAIFramework

    data = np.random.default_rng(0).random((30, 8))
    answers = []
    for seed in range(6):
        torch.manual_seed(seed)  # a different random network each time
        with KorvaneAIFramework(config.KorvaneAIConfig()) as fw:
            r = fw.predict(data)
            answers.append((r["action"], r["confidence"], sorted(r["model_predictions"])))
            if seed == 0:
                # a training step moves the weights in place: from then on the network is asked
                opt = torch.optim.SGD(fw.chart_signals.parameters(), lr=0.1)
                fw.chart_signals(torch.ones(1, 30, 1)).sum().backward()
                opt.step()
                assert sorted(fw.predict(data)["model_predictions"]) == ["chart_signals"]
    assert answers == [answers[0]] * 6 and answers[0][2] == []
