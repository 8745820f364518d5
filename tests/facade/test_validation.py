"""Validation figures against hand-computed values, scoring of the real boosted trees, and the
weights that follow the scores."""
import logging

import numpy as np
import pandas as pd
import pytest

LOGGER = "korvane_ai.conductor"
SHARPE = (-1 / 3) / np.std([1, -2, 0])  # -0.2673


@pytest.mark.parametrize("op, preds, data, expected", [
    ("_calculate_accuracy", [1, 0, 1, 1], [1, 1, 0, 1], 0.5),
    ("_calculate_precision", [1, 0, 1, 1], [1, 1, 0, 1], 2 / 3),
    ("_calculate_recall", [1, 0, 1, 1], [1, 1, 0, 1], 2 / 3),
    ("_calculate_precision", [0, 2, 0], [1, 1, 1], 0.0),
    ("_calculate_recall", [1, 1], [0, 2], 0.0),
    ("_calculate_total_return", [1, 1, 0, 1], [10, 11, 9, 12], -1.0),
    ("_calculate_max_drawdown", [1, 1, 0, 1], [10, 11, 9, 12], -2.0),
    ("_calculate_sharpe_ratio", [1, 1, 0, 1], [10, 11, 9, 12], SHARPE),
    ("_calculate_sharpe_ratio", [1, 0], [5, 5], 0.0),
    ("_calculate_total_return", [1, 0], [5, 5], 0.0),
    ("_calculate_max_drawdown", [1], [5], 0.0),
    ("_calculate_sharpe_ratio", [1], [5], 0.0),
    # lengths that differ answer 0.0 for every figure
    ("_calculate_accuracy", [1, 1, 1], [1, 1, 1, 1], 0.0),
    ("_calculate_total_return", [1, 1, 1], [1, 2, 3, 4], 0.0),
])
def test_metric_figures(framework, op, preds, data, expected):
    got = getattr(framework, op)(np.array(preds), np.array(data))
    assert type(got) is float and got == pytest.approx(expected)


def test_f1_score(framework):
    assert framework._calculate_f1_score(2 / 3, 2 / 3) == pytest.approx(2 / 3)
    assert framework._calculate_f1_score(0, 0.0) == 0.0
    assert framework._calculate_f1_score(np.float32(0.5), 1) == pytest.approx(2 / 3)
    # a refusal names the argument; an int past the float range overflows as float() does
    for args, error, match in ((("0.5", 1.0), TypeError, "'precision'"), ((1.0, None), TypeError, "'recall'"),
                               ((10**400, 1.0), OverflowError, "too large")):
        with pytest.raises(error, match=match):
            framework._calculate_f1_score(*args)


@pytest.fixture
def identity_trees(facade, real):
    """Trees that learnt label = f (the close is constant while training, so it explains nothing)."""
    trees = real.trees()
    real.attach(facade, xgboost=trees)
    f = np.tile([0.0, 1.0, 2.0], 30)
    frame = pd.DataFrame({"f": f, "close": 10.0, "label": f.astype(int)})
    assert facade.train(frame, epochs=1)["xgboost"]["status"] == "completed"
    return facade


def test_trees_are_scored_against_hand_computed_figures(identity_trees):
    fw = identity_trees
    # the trees answer f: 1, 1, 0, 2 -> positions +1, +1, 0, -1 on closes 10, 11, 9, 12
    valid = pd.DataFrame({"f": [1.0, 1.0, 0.0, 2.0], "close": [10.0, 11.0, 9.0, 12.0], "label": [1, 0, 1, 2]})
    assert fw._get_model_predictions("xgboost", valid).tolist() == [1, 1, 0, 2]
    m = fw._validate_model("xgboost", valid)
    # returns [+1, -2, 0]: total -1, drawdown -2, Sharpe (-1/3) / std
    assert m == pytest.approx({"accuracy": 0.5, "precision": 0.5, "recall": 0.5, "f1_score": 0.5,
                               "sharpe_ratio": SHARPE, "total_return": -1.0, "max_drawdown": -2.0})
    assert list(m) == ["accuracy", "precision", "recall", "f1_score", "sharpe_ratio", "total_return",
                       "max_drawdown"]
    assert fw.model_performance["xgboost"] == m


def test_market_validation_scores_the_labelled_bars(identity_trees):
    fw = identity_trees
    # no label column: labels come from the next bar (up 10 %, down 18 %, up 33 %); the last bar has none
    valid = pd.DataFrame({"f": [1.0, 0.0, 2.0, 1.0], "close": [10.0, 11.0, 9.0, 12.0]})
    m = fw._validate_model("xgboost", valid)
    assert m["accuracy"] == pytest.approx(1 / 3)  # answers 1, 0, 2 against labels 1, 2, 1
    assert m["precision"] == 1.0 and m["recall"] == 0.5
    # positions +1, 0, -1 on changes +1, -2, +3
    assert m["total_return"] == pytest.approx(-2.0) and m["max_drawdown"] == pytest.approx(-3.0)


def test_members_that_cannot_answer(framework, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    before = dict(framework.model_performance["xgboost"])
    for name in ("ensemble", "exposure_guard", "xgboost", "sb3", "chart_signals", "PPO"):
        assert framework._validate_model(name, np.ones((4, 3))) == {}
    assert framework.model_performance["xgboost"] == before and caplog.records == []
    with pytest.raises(TypeError, match="model_name"):
        framework._validate_model(1, [1])


def test_an_untrained_member_is_not_asked(facade, real):
    # no random answers are scored
    real.attach(facade, xgboost=real.trees())
    assert facade._get_model_predictions("xgboost", np.ones((4, 3))) is None
    assert facade._validate_model("xgboost", np.ones((4, 3))) == {}


def test_failing_member_and_failing_metric(identity_trees, monkeypatch, caplog):
    fw = identity_trees
    before = dict(fw.model_performance["xgboost"])
    monkeypatch.setattr(fw.xgboost, "predict_proba", lambda X: (_ for _ in ()).throw(RuntimeError("boom")))
    assert fw._validate_model("xgboost", pd.DataFrame({"f": [1.0], "close": [1.0], "label": [1]})) == {}
    assert "Failed to get predictions from xgboost: boom" in [r.getMessage() for r in caplog.records]
    monkeypatch.undo()
    monkeypatch.setattr(type(fw), "_calculate_recall", lambda self, p, d: 1 / 0)
    assert fw._validate_model("xgboost", pd.DataFrame({"f": [1.0], "close": [1.0], "label": [1]})) == {}
    assert "Model validation failed for xgboost: division by zero" in [r.getMessage() for r in caplog.records]
    assert fw.model_performance["xgboost"] == before


def test_weights_follow_the_scores(framework, fakes):
    fw = framework
    fakes.enable_all(fw, ["sb3", "xgboost"])
    fw.model_weights["ensemble"] = 0.123  # disabled: left as it is
    fw.model_performance["sb3"].update(f1_score=0.5, sharpe_ratio=1.0, total_return=0.2)  # 0.56
    fw.model_performance["xgboost"].update(f1_score=0.8, sharpe_ratio=-2.0, total_return=0.1)  # -0.25 -> 0
    fw._update_weights_from_performance(None)
    assert (fw.model_weights["sb3"], fw.model_weights["xgboost"]) == (1.0, 0.0)
    assert fw.model_weights["ensemble"] == 0.123
    # a type enabled by loading has no figures and scores 0
    fw.model_states["PPO"] = "enabled"
    fw._update_weights_from_performance(None)
    assert fw.model_weights["PPO"] == 0.0


def test_zero_scores_change_nothing(framework, fakes):
    fakes.enable_all(framework, ["sb3", "xgboost"])
    framework.model_performance["sb3"]["f1_score"] = float("nan")  # a NaN score counts 0
    before = dict(framework.model_weights)
    framework._update_weights_from_performance(None)
    assert framework.model_weights == before
    for name in ("sb3", "xgboost"):
        framework.disable_model(name)
    framework.model_performance["xgboost"]["f1_score"] = 1.0
    before = dict(framework.model_weights)
    framework._update_weights_from_performance(None)  # nothing enabled: nothing changes
    assert framework.model_weights == before


def test_agent_and_network_answer_row_by_row(facade, real, market):
    import torch

    frame = market.iloc[:80]
    agent = real.agent(frame)
    agent.train(256)
    real.attach(facade, sb3=agent)
    codes = facade._get_model_predictions("sb3", frame)
    rows = frame.select_dtypes("number").to_numpy(np.float32)
    assert codes.shape == (80,)
    # the batch answers are the wrapper's own one-observation answers
    assert [agent.predict_action(rows[i])[0] for i in (0, 41, 79)] == codes[[0, 41, 79]].tolist()

    from korvane_ai.modules.chart_signals import TechnicalAnalysisModule

    torch.manual_seed(0)
    net = TechnicalAnalysisModule(real.config(), input_channels=5)
    real.attach(facade, chart_signals=net)
    assert facade._get_model_predictions("chart_signals", frame) is None  # initial random weights: not asked
    with torch.no_grad():
        for p in net.parameters():
            p.add_(0.01)
    codes = facade._get_model_predictions("chart_signals", frame)
    net.eval()
    with torch.no_grad():
        last = net(torch.as_tensor(rows[-30:]).unsqueeze(0))[0]
    assert codes.shape == (80,) and set(codes.tolist()) <= {0, 1, 2}
    assert codes[-1] == [1, 2, 0][int(last.argmax())]  # logits in the order buy, sell, hold
