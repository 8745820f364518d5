"""Boosted trees: construction, training, prediction, failures, persistence."""
import logging
import pickle
import types

import numpy as np
import pytest

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.modules import booster_head
from korvane_ai.modules.booster_head import XGBoostModule

LOGGER = "korvane_ai.modules.booster_head"


def test_construction_reads_top_k_only_when_not_given():
    m = XGBoostModule()
    assert isinstance(m.config, KorvaneAIConfig)
    assert m.top_k == m.config.model.xgb_top_k_features == 20
    assert m.model is None and m.selected_indices is None
    assert m.logger.name == LOGGER
    # a configuration without the setting is never read when top_k is given
    bare = types.SimpleNamespace(model=types.SimpleNamespace())
    assert XGBoostModule(bare, top_k=5).top_k == 5
    with pytest.raises(AttributeError):
        XGBoostModule(bare)
    assert XGBoostModule(top_k=0).top_k == 20  # 0 is falsy: the configured value
    assert XGBoostModule({}).config is not None  # an empty mapping selects a fresh default
    assert XGBoostModule.__init__.__defaults__ == (None, None)
    assert XGBoostModule.train.__defaults__ == (100,)


@pytest.mark.parametrize("bad", [True, 5.0, np.int64(5), "5"])
def test_top_k_must_be_an_int(bad):
    with pytest.raises(TypeError, match="Argument 'top_k' has incorrect type"):
        XGBoostModule(top_k=bad)


def test_train_selects_the_informative_columns_and_predicts(small_cfg, labelled):
    X, y = labelled
    m = XGBoostModule(small_cfg)
    result = m.train(X, y, epochs=7, learning_rate=0.5, unused=1)  # the learning rate reaches the trees
    assert list(result) == ["status", "feature_importance", "selected_features", "epochs"]
    assert result["status"] == "completed" and result["epochs"] == 7
    imp = result["feature_importance"]
    assert len(imp) == 5 and all(type(v) is float for v in imp)
    assert result["selected_features"] == 2
    # least important of the selected first, most important last
    assert sorted(m.selected_indices) == [1, 3]
    assert imp[m.selected_indices[0]] <= imp[m.selected_indices[1]]
    params = m.model.get_params()
    assert (params["n_estimators"], params["max_depth"], params["learning_rate"], params["tree_method"]) == (
        15, 3, 0.5, "hist")

    proba = m.predict_proba(X)
    assert proba.shape == (120, 3) and np.allclose(proba.sum(axis=1), 1.0)
    pred = m.predict(X)
    assert np.array_equal(pred, np.argmax(proba, axis=1))
    assert (pred == y).mean() > 0.9


def test_prediction_uses_the_columns_the_model_was_trained_on(small_cfg, labelled, caplog):
    X, y = labelled
    m = XGBoostModule(small_cfg)
    m.train(X, y)
    # the selection covers two of five columns; prediction still sees all five, in order
    assert np.allclose(m.predict_proba(X), m.model.predict_proba(X))
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(ValueError):
        m.predict(X[:, m.selected_indices])
    assert "XGBoost prediction failed: " in caplog.text


def test_untrained_prediction_raises_instead_of_guessing(labelled):
    X, _ = labelled
    m = XGBoostModule()
    with pytest.raises(RuntimeError, match="not trained"):
        m.predict(X[:3])
    neutral = m.predict_proba(X[:3])
    assert neutral.dtype == np.float32 and neutral.shape == (3, 2) and (neutral == 0.5).all()
    with pytest.raises(TypeError):
        m.predict(X=X, extra=1)


def test_failed_training_reports_and_keeps_the_last_selection(small_cfg, labelled, caplog):
    X, y = labelled
    m = XGBoostModule(small_cfg)
    m.train(X, y)
    selected = m.selected_indices
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = m.train(X, y + 5)  # labels must be 0..k-1
    assert list(result) == ["error", "status"] and result["status"] == "failed"
    assert "XGBoost training failed: " + result["error"] in caplog.text
    assert m.selected_indices == selected
    # the new classifier is stored untrained: prediction fails loudly, no random classes
    with pytest.raises(Exception, match="fit"):
        m.predict(X)


def test_train_argument_and_setting_errors(labelled):
    X, y = labelled
    m = XGBoostModule(top_k=2)
    for bad in (True, 2.0, None):
        with pytest.raises(TypeError, match="Argument 'epochs' has incorrect type"):
            m.train(X, y, epochs=bad)
    bare = XGBoostModule(types.SimpleNamespace(model=types.SimpleNamespace()), top_k=2)
    result = bare.train(X, y)
    assert result["status"] == "failed" and "xgb_n_estimators" in result["error"]
    assert bare.model is None


def test_without_xgboost(monkeypatch, labelled, caplog):
    X, y = labelled
    monkeypatch.setattr(booster_head, "xgb", None)
    monkeypatch.setattr(booster_head, "xgb_error", ImportError("No module named 'xgboost'"))
    m = XGBoostModule(top_k=2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert m.fit(X, y) is None
        result = m.train(X, y)
    assert "xgboost not available: No module named 'xgboost'" in caplog.text
    assert result == {"error": "xgboost not available: No module named 'xgboost'", "status": "failed"}
    assert m.model is None
    with pytest.raises(RuntimeError):
        m.predict(X)


def test_import_without_xgboost_records_the_error(run_py):
    out, _ = run_py("""
        import json, sys
        sys.modules["xgboost"] = None
        from korvane_ai.modules import booster_head as b
        print(json.dumps([b.xgb is None, type(b.xgb_error).__name__]))
    """)
    assert out == [True, "ModuleNotFoundError"]


def test_gpu_selects_the_device_not_the_removed_tree_method(small_cfg, labelled):
    X, y = labelled
    m = XGBoostModule(small_cfg)
    assert m._has_gpu() in (True, False)
    m._has_gpu = lambda: True
    with pytest.warns(UserWarning):  # no GPU here: xgboost falls back to the CPU
        assert m.train(X, y)["status"] == "completed"
    params = m.model.get_params()
    assert params["tree_method"] == "hist" and params["device"] == "cuda"


def test_pickle_round_trip_without_the_logger(small_cfg, labelled):
    X, y = labelled
    m = XGBoostModule(small_cfg)
    m.train(X, y)
    data = pickle.dumps(m)
    assert b"getLogger" not in data  # restricted unpicklers admit only model and numeric types
    back = pickle.loads(data)
    assert back.logger.name == LOGGER and m.logger.name == LOGGER
    assert back.selected_indices == m.selected_indices
    assert np.array_equal(back.predict(X), m.predict(X))
