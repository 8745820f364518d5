"""The ensemble road over the real members: a trained agent wrapper and trained
boosted trees answer through the facade, and their answers are what it combines."""
import numpy as np
import pytest

NAMES = {0: "HOLD", 1: "BUY", 2: "SELL", 3: "HOLD"}  # the trading environment's action codes


def agent_answer(fw, observation):
    code, confidence = fw.sb3.predict_action(observation)
    return {"action": NAMES[code], "confidence": confidence, "raw_action": code}


def trees_answer(fw, row):
    proba = fw.xgboost.predict_proba(row.reshape(1, -1))[0]
    cls = int(fw.xgboost.predict(row.reshape(1, -1))[0])
    assert cls == int(np.argmax(proba))
    return {"action": NAMES[cls], "confidence": float(proba[cls]), "class": cls}


@pytest.fixture
def trained(framework, ohlc, tools):
    """The facade's agent wrapper and boosted trees, each trained through its own operation."""
    tools.only(framework, "sb3", "xgboost")
    before = framework.predict(ohlc[:10])
    assert before["model_predictions"] == {} and before["reasoning"] == "No valid predictions"
    framework.sb3.create("PPO", tools.bull_env(ohlc))
    framework.sb3.train(512)
    result = framework.xgboost.train(ohlc.astype(np.float64), tools.candle_labels(ohlc), epochs=1)
    assert result["status"] == "completed"
    return framework


def test_real_components_fill_their_slots(framework):
    from korvane_ai.modules.agent_zoo import Baseline3Integration
    from korvane_ai.modules.booster_head import XGBoostModule
    from korvane_ai.modules.calibration import EnsembleCalibrator
    from korvane_ai.modules.chart_signals import TechnicalAnalysisModule
    from korvane_ai.modules.exposure_guard import RiskManagementModule
    from korvane_ai.modules.feed_hub import DataSourceManager
    from korvane_ai.modules.hook_dispatcher import CallbackManager
    from korvane_ai.modules.replay_engine import BacktestEngine

    kinds = {"sb3": Baseline3Integration, "xgboost": XGBoostModule, "ensemble": EnsembleCalibrator,
             "exposure_guard": RiskManagementModule, "chart_signals": TechnicalAnalysisModule}
    assert {k: type(v) for k, v in framework.models.items()} == kinds
    assert framework.sb3 is framework.models["sb3"] and framework.xgboost is framework.models["xgboost"]
    assert set(framework.model_states.values()) == {"enabled"}
    assert isinstance(framework.replay_engine, BacktestEngine)
    assert isinstance(framework.hook_dispatcher, CallbackManager)
    assert isinstance(framework.feed_hub, DataSourceManager)


def test_trained_agent_decides(trained, ohlc, tools):
    fw = tools.only(trained, "sb3")
    bars = {"open": ohlc[90:100, 0].tolist(), "high": ohlc[90:100, 1].tolist(),
            "low": ohlc[90:100, 2].tolist(), "close": ohlc[90:100, 3].tolist()}
    expected = agent_answer(fw, ohlc[99])
    assert expected["action"] == "BUY" and expected["confidence"] > 0.5  # it learnt that buying pays
    # a table of bars (array or map) is read through its latest bar; one bar as it is
    for data in (ohlc[90:100], bars, ohlc[99]):
        r = fw.predict(data)
        assert r["model_predictions"] == {"sb3": expected}
        assert (r["action"], r["confidence"], r["prediction_value"]) == ("BUY", expected["confidence"],
                                                                         expected["confidence"])
        assert r["reasoning"] == "Weighted ensemble decision based on 1 models"
    batch = fw.predict([ohlc[:50], bars])
    assert [(e["action"], e["confidence"]) for e in batch["predictions"]] == [
        ("BUY", agent_answer(fw, ohlc[49])["confidence"]), ("BUY", expected["confidence"])]


def test_trained_trees_decide(trained, ohlc, tools):
    fw = tools.only(trained, "xgboost")
    rising, falling = 1994, 1996  # bars of +2.2 % and -2.1 %
    for k, action in ((rising, "BUY"), (falling, "SELL")):
        expected = trees_answer(fw, ohlc[k].astype(np.float64))
        assert expected["action"] == action
        r = fw.predict(ohlc[k - 9:k + 1])
        assert r["model_predictions"] == {"xgboost": expected}
        assert (r["action"], r["confidence"]) == (action, expected["confidence"])


def test_trained_members_are_combined(trained, ohlc):
    fw = trained
    falling = 1996  # the agent buys, the trees sell
    agent, trees = agent_answer(fw, ohlc[falling]), trees_answer(fw, ohlc[falling].astype(np.float64))
    assert (agent["action"], trees["action"]) == ("BUY", "SELL")
    weights = fw.model_weights
    r = fw.predict(ohlc[falling - 9:falling + 1])
    assert r["model_predictions"] == {"sb3": agent, "xgboost": trees}
    assert weights["sb3"] > weights["xgboost"] and r["action"] == "BUY"
    assert r["confidence"] == pytest.approx(
        (agent["confidence"] * weights["sb3"] + trees["confidence"] * weights["xgboost"])
        / (weights["sb3"] + weights["xgboost"]))
    fw.model_weights["xgboost"] = weights["sb3"] + 0.1  # the trees' answer now outweighs the agent's
    assert fw.predict(ohlc[falling - 9:falling + 1])["action"] == "SELL"
    fw.ensemble_method = "voting"
    r = fw.predict(ohlc[falling - 9:falling + 1])
    assert (r["action"], r["confidence"]) == ("BUY", pytest.approx((agent["confidence"] + trees["confidence"]) / 2))


def test_action_selector_follows_the_trained_agent(trained, ohlc, tools):
    from korvane_ai.modules.decision_picker import ActionSelector

    fw = tools.only(trained, "sb3", "chart_signals")
    fw.chart_signals.load_state_dict(fw.chart_signals.state_dict())  # loaded weights vote
    fw.decision_picker = ActionSelector()
    r = fw.predict(ohlc[40:100])
    assert r["model_predictions"]["sb3"] == agent_answer(fw, ohlc[99])
    assert set(r["model_predictions"]["chart_signals"]) == {"action", "confidence", "logits"}
    # the policy's vote carries the larger share of the weight, so it stands
    share = fw.model_weights["sb3"] / (fw.model_weights["sb3"] + fw.model_weights["chart_signals"])
    assert share > 0.5 and r["action"] == "BUY"
    assert r["confidence"] == pytest.approx(share, rel=1e-6)
    assert r["reasoning"] == f"Action selector decision: ensemble_weights=policy:{share:.2f},ta:{1 - share:.2f}"


def test_agent_trained_on_the_trading_environment(framework, bars, tools):
    from korvane_ai.trading_arena import BaseEnvironment

    env = BaseEnvironment({"max_episode_steps": 64}, bars.iloc[:300])
    fw = tools.only(framework, "sb3")
    fw.sb3.create("PPO", env)
    fw.sb3.train(128)
    env.reset(seed=0)
    observation, *_ = env.step(1)
    expected = agent_answer(fw, observation)
    r = fw.predict(observation)
    assert r["model_predictions"] == {"sb3": expected}
    assert (r["action"], r["confidence"]) == (expected["action"], expected["confidence"])
