"""Training through the facade: labels that mean something, real members trained on the pool,
results that say what happened, one run at a time."""
import logging
import threading

import numpy as np
import pandas as pd
import pytest

from .conftest import LOGGER, messages


# --- features and labels ---------------------------------------------------------------------


def test_market_data_is_labelled_from_the_next_bar(facade):
    # returns to the next bar: +0.5 %, -0.0995 %, -1.394 %, +0.0505 %; threshold 0.1 %
    frame = pd.DataFrame({"symbol": ["X"] * 5, "open": [1.0] * 5, "high": [2.0] * 5, "low": [0.5] * 5,
                          "close": [100, 100.5, 100.4, 99.0, 99.05], "volume": [7, 9, 7, 9, 7]})
    d = facade._label_data(frame)
    assert d["labels"].tolist() == [1, 0, 2, 0]  # never the volume, no label for the last bar
    assert d["X"].shape == (5, 5) and d["prices"].tolist() == frame.close.tolist()
    X, y, classes = facade._prepare_xgboost_data(frame)
    assert X.shape == (4, 5) and y.tolist() == [1, 0, 2, 0] and classes.tolist() == [0, 1, 2]
    facade.label_threshold = 0.01
    assert facade._label_data(frame)["labels"].tolist() == [0, 0, 2, 0]
    # a price series alone is market data too
    assert facade._label_data(frame.close.to_numpy())["labels"].tolist() == [0, 0, 2, 0]


@pytest.mark.parametrize("frame, X, y, classes", [
    # a label column wins, wherever it stands; text columns are left out
    (pd.DataFrame({"label": [2, 0, 2], "a": [1.0, 2.0, 3.0], "t": ["x", "y", "z"], "close": [5.0, 6.0, 7.0]}),
     [[1, 5], [2, 6], [3, 7]], [1, 0, 1], [0, 2]),
    # features and labels without prices: the last numeric column, cut towards zero
    (pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0], "y": [1.7, -0.5, 2.2]}),
     [[1, 4], [2, 5], [3, 6]], [1, 0, 2], [0, 1, 2]),
    # a constant label gets one more class on a copy of the first row
    (pd.DataFrame({"a": [1.0, 2.0], "y": [5, 5]}), [[1], [2], [1]], [1, 1, 0], [0, 5]),
    (pd.DataFrame({"a": [1.0, 2.0], "y": [0, 0]}), [[1], [2], [1]], [0, 0, 1], [0, 1]),
    # NaN anywhere becomes 0 before the labels are taken
    (pd.DataFrame({"a": [np.nan, 2.0], "y": [1.0, np.nan]}), [[0], [2]], [1, 0], [0, 1]),
    # a plain array: the last column holds the labels
    (np.array([[1.0, 4.0, 1.0], [2.0, 5.0, 2.0]]), [[1, 4], [2, 5]], [0, 1], [1, 2]),
])
def test_feature_and_label_tables(facade, frame, X, y, classes):
    gx, gy, gc = facade._prepare_xgboost_data(frame)
    assert gx.tolist() == X and gy.tolist() == y and gc.tolist() == classes


def test_infinity_without_nan_stays(facade):
    X, _, _ = facade._prepare_xgboost_data(pd.DataFrame({"a": [np.inf, 1.0], "y": [0, 1]}))
    assert np.isinf(X[0, 0])


@pytest.mark.parametrize("data, error, match", [
    (pd.DataFrame({"only": [1.0, 2.0]}), ValueError, "cannot tell labels from features"),
    (np.arange(8.0).reshape(2, 2, 2), ValueError, "one- or two-dimensional"),
    ([1, 2, 3], TypeError, "array or a data frame"),
    (pd.DataFrame({"close": []}, dtype=float), ValueError, "no labelled rows"),
])
def test_data_without_labels_is_refused(facade, data, error, match):
    with pytest.raises(error, match=match):
        facade._prepare_xgboost_data(data)


# --- the training road -------------------------------------------------------------------------


def test_agent_trees_and_calibrator_train_and_are_scored(facade, real, market, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    train, valid = market.iloc[:1500], market.iloc[1500:]
    real.attach(facade, sb3=real.agent(train), xgboost=real.trees(), ensemble=real.calibrator())
    for name in ("exposure_guard", "chart_signals"):
        facade.model_states[name] = "disabled"
    before = [p.detach().clone() for p in facade.sb3.model.policy.parameters()]
    result = facade.train(train, epochs=1, validation_data=valid)

    # the calibrator runs last, on the trained members' answers
    assert list(result)[-1] == "ensemble" and set(result) == {"sb3", "xgboost", "ensemble"}
    assert result["sb3"]["status"] == "completed" and result["sb3"]["timesteps"] == 1000
    assert facade.sb3.model.num_timesteps >= 1000
    assert any(not np.array_equal(a, b.detach()) for a, b in zip(before, facade.sb3.model.policy.parameters()))
    assert result["xgboost"]["status"] == "completed" and facade.xgboost.class_labels == [0, 1, 2]
    cal = result["ensemble"]
    assert cal["status"] == "completed" and cal["members"] == ["sb3", "xgboost"]
    # measured on the validation rows, which no member learnt from
    assert cal["measured_on"] == "validation_data" and cal["samples"] == len(valid) - 1
    for name in ("sb3", "xgboost"):
        answers = facade._get_model_predictions(name, valid)[:len(valid) - 1]
        assert cal["reliability"][name] == pytest.approx(np.mean(answers == facade._label_data(valid)["labels"]))
    assert sum(cal["weights"].values()) == pytest.approx(1.0)
    assert all(v >= 0 for v in cal["weights"].values())
    # every trained member is scored against the labels of the validation data
    labels = facade._label_data(valid)["labels"]
    for name in ("sb3", "xgboost", "ensemble"):
        preds = facade._get_model_predictions(name, valid)[:len(labels)]
        assert result[name]["accuracy"] == pytest.approx(np.mean(preds == labels))
        assert facade.model_performance[name] == {k: result[name][k] for k in facade.model_performance[name]}
    assert set(facade.model_states.values()) == {"enabled", "disabled"}
    assert [facade.model_states[n] for n in ("sb3", "xgboost", "ensemble")] == ["enabled"] * 3
    record = facade.training_history[-1]
    assert record["models_trained"] == list(result) and record["results"] is result
    assert record["ensemble_weights"] == facade.model_weights and facade.is_training is False
    assert "Training completed" in messages(caplog)


def test_failed_training_is_reported_and_disables(facade, real, market, monkeypatch, caplog):
    real.attach(facade, sb3=real.agent(market), xgboost=real.trees())
    for name in ("ensemble", "exposure_guard", "chart_signals"):
        facade.model_states[name] = "disabled"

    def broken_learn(**kw):
        raise RuntimeError("diverged")

    def broken_fit(*a, **kw):
        raise ValueError("bad features")

    monkeypatch.setattr(facade.sb3.model, "learn", broken_learn)
    monkeypatch.setattr(facade.xgboost, "fit", broken_fit)
    result = facade.train(market, epochs=2, validation_data=market)
    assert result["sb3"] == {"status": "failed", "epochs": 2, "timesteps": 2000, "error": "diverged"}
    assert result["xgboost"]["status"] == "failed" and result["xgboost"]["error"] == "bad features"
    assert facade.model_states["sb3"] == facade.model_states["xgboost"] == "disabled"
    assert "SB3 training failed: diverged" in messages(caplog)
    # the run's own line says what happened, never "completed"
    errors = messages(caplog, logging.ERROR)
    assert "sb3 training failed: diverged" in errors and "xgboost training failed: bad features" in errors
    assert not any(m.endswith("training completed") for m in messages(caplog))
    # nothing was validated, and the next run leaves them out
    assert facade.model_performance["xgboost"]["accuracy"] == 0.0
    assert facade.train(market, epochs=1) == {}


def test_members_without_a_training_step_are_skipped(framework, fakes, caplog_info):
    fakes.enable_all(framework)
    result = framework.train(np.ones((4, 3)), epochs=3)
    assert set(result) == {"sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals"}
    assert all(r == {"status": "skipped", "epochs": 3, "reason": "no training step for this model"}
               for r in result.values())
    lines = [m for m in messages(caplog_info) if m.startswith(tuple(result))]
    assert sorted(lines) == sorted(f"{n} training skipped: no training step for this model" for n in result)
    assert set(framework.model_states.values()) == {"enabled"}
    assert framework.training_history[-1]["models_trained"] == list(result)


def noise(n, seed):
    """Features and labels that have nothing to do with each other."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "label": rng.integers(0, 3, n)})


def test_the_calibrator_measures_rows_the_members_did_not_learn(facade, real):
    real.attach(facade, xgboost=real.trees(), ensemble=real.calibrator())
    facade.xgboost.config.model.xgb_n_estimators = 50  # enough trees to learn noise by heart
    for name in ("sb3", "exposure_guard", "chart_signals"):
        facade.model_states[name] = "disabled"
    data = noise(500, 1)
    cal = facade.train(data, epochs=1)["ensemble"]
    # the trees learnt most rows by heart, yet what they know of noise does not carry to unseen rows
    learnt = np.mean(facade._get_model_predictions("xgboost", data) == data.label.to_numpy())
    assert learnt > 0.75
    assert cal["measured_on"] == "held_out_tail" and cal["samples"] == 100 and cal["members"] == ["xgboost"]
    assert cal["reliability"]["xgboost"] < 0.5
    # given validation data, that is what it measures
    valid = noise(200, 2)
    cal = facade.train(data, epochs=1, validation_data=valid)["ensemble"]
    answers = facade._get_model_predictions("xgboost", valid)
    assert cal["measured_on"] == "validation_data" and cal["samples"] == 200
    assert cal["reliability"]["xgboost"] == pytest.approx(np.mean(answers == valid.label.to_numpy()))


def test_the_held_out_fit_runs_beside_the_agent_and_calibrates_as_after_it(facade, real, market):
    # The held-out copy of the trees needs only the trained trees, so a run fits it while the agent
    # still learns; the calibration is the one the calibrator's own later step gives.
    from .conftest import row_env

    env = row_env(market)
    held_out, seen = threading.Event(), []
    step = env.step

    def waiting_step(action):
        if env.t - env.start == 40 and not seen:  # once, well into the agent's run
            seen.append(held_out.wait(30))
        return step(action)

    env.step = waiting_step
    agent = real.agent(market)
    agent.create("PPO", env)
    real.attach(facade, sb3=agent, xgboost=real.trees(), ensemble=real.calibrator())
    for name in ("exposure_guard", "chart_signals"):
        facade.model_states[name] = "disabled"
    signals = facade._model_signals

    def spy(model, data):
        if model is not facade.xgboost:
            held_out.set()
        return signals(model, data)

    facade._model_signals = spy
    result = facade.train(market, epochs=1)
    assert seen == [True]
    cal = result["ensemble"]
    assert cal["status"] == "completed" and cal["measured_on"] == "held_out_tail"
    assert cal["members"] == ["sb3", "xgboost"]
    again = facade._train_single_model("ensemble", market, 1, None)
    assert {k: again[k] for k in ("reliability", "weights", "samples")} == \
        {k: cal[k] for k in ("reliability", "weights", "samples")}


def test_the_calibrator_skips_a_run_without_answers(facade, real, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    real.attach(facade, xgboost=real.trees(), ensemble=real.calibrator())
    for name in ("sb3", "exposure_guard", "chart_signals"):
        facade.model_states[name] = "disabled"
    data = noise(200, 3)

    def broken_fit(*a, **kw):
        raise ValueError("bad features")

    with monkeypatch.context() as m:
        m.setattr(facade.xgboost, "fit", broken_fit)
        result = facade.train(data, epochs=1)
    assert result["xgboost"]["status"] == "failed"
    assert result["ensemble"] == {"status": "skipped", "reason": "no member answered to calibrate on"}
    assert facade.model_states["ensemble"] == "enabled"
    assert "ensemble training skipped: no member answered to calibrate on" in messages(caplog)
    # once the trees are back, the next run calibrates on them
    assert facade.enable_model("xgboost") is True
    result = facade.train(data, epochs=1)
    assert result["xgboost"]["status"] == result["ensemble"]["status"] == "completed"
    assert result["ensemble"]["members"] == ["xgboost"]


def test_a_bad_training_set_fails_its_task_only(facade, real, caplog):
    real.attach(facade, xgboost=real.trees())
    result = facade.train(pd.DataFrame({"only": [1.0, 2.0]}), epochs=1)
    assert result["xgboost"] == {"error": result["xgboost"]["error"]}
    assert "cannot tell labels" in result["xgboost"]["error"]
    assert facade.model_states["xgboost"] == "disabled" and list(result) == ["xgboost"]
    assert any(m.startswith("xgboost training failed: cannot tell labels") for m in messages(caplog))


def test_a_second_run_is_refused_while_one_runs(facade, real, market, monkeypatch):
    real.attach(facade, xgboost=real.trees())
    started, release = threading.Event(), threading.Event()
    fit = facade.xgboost.fit

    def slow_fit(*a, **kw):
        started.set()
        assert release.wait(30)
        return fit(*a, **kw)

    monkeypatch.setattr(facade.xgboost, "fit", slow_fit)
    results = []
    runner = threading.Thread(target=lambda: results.append(facade.train(market, epochs=1)))
    runner.start()
    try:
        assert started.wait(30)
        with pytest.raises(RuntimeError, match="Training already in progress"):
            facade.train(market, epochs=1)
        with pytest.raises(RuntimeError, match="Training already in progress"):
            facade.fine_tune("missing", market)
        assert facade.is_training is True
    finally:
        release.set()
        runner.join(60)
    assert results[0]["xgboost"]["status"] == "completed"
    assert len(facade.training_history) == 1
    assert facade.train(market, epochs=1)["xgboost"]["status"] == "completed"  # free again


@pytest.mark.parametrize("epochs", [2.0, True, None, "3"])
def test_epochs_must_be_an_integer(framework, fakes, caplog_info, epochs):
    fakes.enable_all(framework)
    caplog_info.clear()
    with pytest.raises(TypeError, match="epochs"):
        framework.train([1, 2], epochs=epochs)
    assert caplog_info.records == [] and set(framework.model_states.values()) == {"enabled"}


def test_no_enabled_model_and_a_closed_pool(framework, fakes, caplog_info):
    assert framework.get_enabled_models() == []
    assert framework.train([1, 2]) == {} and framework.training_history == []
    assert "No models enabled for training" in messages(caplog_info)
    fakes.enable_all(framework, ["chart_signals"])
    framework.executor.shutdown(wait=True)
    with pytest.raises(RuntimeError):
        framework.train([1, 2])
    assert framework.training_history == [] and framework.is_training is False
    with pytest.raises(RuntimeError):  # the run's guard was released
        framework.train([1, 2])
