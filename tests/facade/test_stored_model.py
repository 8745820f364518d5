"""Stored-model road against a real PostgreSQL database and a model store on disk."""
import io
import json
import logging
import pickle
import sys

import numpy as np
import pytest


def rows(conn, sql, params=()):
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall()


def store(db, storage, model, model_type):
    from korvane_ai.utils.save_model import ModelSaver

    model_id = ModelSaver(persistence_hub=storage).save_model(
        model=model, model_name="m", model_type=model_type, broker="b", symbol="BTCUSDT", timeframe="1h")
    with db.cursor() as cur:
        cur.execute("INSERT INTO models.model_metadata VALUES (%s, 'm', %s, '1.0.0', %s, NULL, 'active')",
                    (model_id, model_type, json.dumps({"C": 1.0})))
    return model_id


@pytest.fixture
def classifier():
    from sklearn.linear_model import LogisticRegression

    X = np.array([[0, 0, 0, 0], [1, 1, 1, 1], [0, 0.1, 0, 0.1], [1, 0.9, 1, 0.9]])
    return LogisticRegression().fit(X, [0, 1, 0, 1])


def test_stored_model_prediction_is_recorded(framework, models_db, storage, classifier):
    model_id = store(models_db, storage, classifier, "LogisticRegression")
    meta = framework._load_model_metadata(model_id)
    assert meta == {"model_name": "m", "model_type": "LogisticRegression", "version": "1.0.0",
                    "parameters": {"C": 1.0}, "metrics": None, "status": "active"}
    notified = []
    framework.persistence_hub = storage
    framework.hook_dispatcher = type("Hooks", (), {"trigger_callbacks": lambda self, t, **kw: notified.append((t, kw))})()
    r = framework.predict(np.array([1.0, 1.0, 1.0, 1.0]), model_id=model_id, symbol="BTCUSDT")
    assert (r["action"], r["confidence"], r["prediction_value"]) == ("BUY", 1.0, 1.0)
    assert r["reasoning"] == "Model prediction: 1.000" and r["model_id"] == model_id and len(r) == 9
    # the row carries the record's own prediction_id
    (row,) = rows(models_db, "SELECT prediction_id, model_id, symbol, prediction_type, prediction_value, confidence, "
                      "input_data, created_at IS NOT NULL FROM models.predictions")
    assert row == (r["prediction_id"], model_id, "BTCUSDT", "action", 1.0, 1.0, '{"data_shape": [4]}', True)
    assert notified == [("prediction", {"prediction_id": r["prediction_id"], "model_id": model_id, "result": r,
                                        "input_data": r["input_data"]})]
    assert framework.prediction_history == []
    # without a symbol nothing is written
    framework.predict(np.zeros(4), model_id=model_id, symbol="")
    assert len(rows(models_db, "SELECT 1 FROM models.predictions")) == 1


def test_failed_write_is_not_reported_as_stored(framework, models_db, storage, classifier, caplog_info,
                                                failing_table):
    model_id = store(models_db, storage, classifier, "LogisticRegression")
    framework.persistence_hub = storage
    # numpy values in the caller's map have no JSON form
    bars = {"open": np.ones(1), "high": np.ones(1), "low": np.ones(1), "close": np.ones(1)}
    r = framework.predict(bars, model_id=model_id, symbol="BTCUSDT")
    assert r["action"] in ("BUY", "SELL") and r["confidence"] == 1.0
    assert rows(models_db, "SELECT 1 FROM models.predictions") == []
    messages = [rec.getMessage() for rec in caplog_info.records]
    assert any(m.startswith("Failed to save prediction to database: ") for m in messages)
    assert f"Prediction {r['prediction_id']} was not stored" in messages
    # the row writer answers None for no row, the given id for a written one
    args = (model_id, "BTCUSDT", "action", 0.5, 0.5, {"a": 1})
    assert framework._save_prediction_to_db(*args, prediction_id="fixed-id") == "fixed-id"
    assert framework._save_prediction_to_db(*args, prediction_id="fixed-id") is None  # duplicate key
    # its log line keeps the database error's first line, not the DETAIL quoting the row's values
    last = caplog_info.records[-1].getMessage()
    assert last.startswith("Failed to save prediction to database: duplicate key value violates unique")
    assert "\n" not in last and "fixed-id" not in last
    failing_table("models.predictions")
    assert framework._save_prediction_to_db(*args) is None


def test_database_switch(framework, models_db, storage, classifier, monkeypatch, caplog_info):
    model_id = store(models_db, storage, classifier, "LogisticRegression")
    framework.persistence_hub = storage
    for value, on in [("TRUE", True), ("True", True), ("1", False), ("yes", False), (" true", False)]:
        monkeypatch.setenv("KORVANE_AI_ENABLE_DB", value)
        assert (framework._load_model_metadata(model_id) is not None) is on, value
    assert framework._save_prediction_to_db(model_id, "S", "action", 0.1, 0.2, {}) is None
    r = framework.predict(np.ones(4), model_id=model_id)
    assert (r["action"], r["confidence"], r["reasoning"]) == ("HOLD", 0.0, f"Error: Model with ID {model_id} not found")
    assert caplog_info.records[-1].getMessage() == f"Failed to predict with model_id {model_id}: Model with ID " \
                                                   f"{model_id} not found"


def test_missing_saver_and_missing_data(framework, models_db, storage, classifier, monkeypatch):
    model_id = store(models_db, storage, classifier, "LogisticRegression")
    framework.persistence_hub = storage
    with models_db.cursor() as cur:
        cur.execute("INSERT INTO models.model_metadata (model_id, model_type) VALUES ('gone', 'XGBClassifier')")
    r = framework.predict(np.ones(4), model_id="gone")
    assert r["reasoning"] == "Error: Model data for ID gone not found"
    monkeypatch.setitem(sys.modules, "korvane_ai.utils.save_model", None)
    r = framework.predict(np.ones(4), model_id=model_id)
    assert r["reasoning"].startswith("Error: Model loading not available: ")
    # a loader whose answer is not a pair fails as unpacking it does
    for answer, error in [((b"x",), "not enough values to unpack (expected 2, got 1)"),
                          ((b"x", {}, 1), "too many values to unpack (expected 2)"),
                          (None, "cannot unpack non-iterable NoneType object")]:
        framework.model_manager = type("Loader", (), {"load_model": lambda self, mid, a=answer: a})()
        assert framework.predict(np.ones(4), model_id=model_id)["reasoning"] == "Error: " + error


class Exploit:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (exec, (f"open({str(self.path)!r}, 'w').write('pwned')",))


def test_restricted_restoring(framework, models_db, storage, tmp_path, caplog_info):
    target = tmp_path / "pwned.txt"
    model_id = store(models_db, storage, pickle.dumps(Exploit(target)), "LinearRegression")
    framework.persistence_hub = storage
    r = framework.predict(np.ones(4), model_id=model_id, symbol="X")
    assert not target.exists()
    assert r["action"] == "HOLD" and r["confidence"] == 0.0
    assert "Refusing to restore 'builtins.exec'" in r["reasoning"]
    assert any(m.startswith("Failed to deserialize model: Refusing") for m in
               (rec.getMessage() for rec in caplog_info.records))
    assert rows(models_db, "SELECT 1 FROM models.predictions") == []
    # numeric library types and plain containers restore
    restored = framework._deserialize_model(pickle.dumps({"w": np.arange(3.0), "t": (1, {2})}), "custom")
    assert restored["w"].tolist() == [0.0, 1.0, 2.0] and restored["t"] == (1, {2})
    with pytest.raises(pickle.UnpicklingError, match="numpy.memmap"):
        framework._deserialize_model(pickle.dumps(np.memmap), "custom")
    with pytest.raises(TypeError, match="Argument 'model_type'"):
        framework._deserialize_model(b"x", None)
    with pytest.raises(TypeError, match="Argument 'model_data'"):
        framework._deserialize_model("x", "PPO")


def test_agent_archive(framework, models_db, storage):
    sb3 = pytest.importorskip("stable_baselines3")
    gym = pytest.importorskip("gymnasium")
    agent = sb3.PPO("MlpPolicy", gym.make("CartPole-v1"), n_steps=16, batch_size=16, device="cpu")
    model_id = store(models_db, storage, agent, "PPO")
    framework.persistence_hub = storage
    r = framework.predict(np.zeros(4, dtype=np.float32), model_id=model_id)
    assert r["action"] in ("BUY", "SELL") and r["confidence"] == 1.0
    assert framework._deserialize_model(storage_bytes(storage, model_id), "PPO").__class__ is sb3.PPO


def storage_bytes(storage, model_id):
    return (storage.root / "models" / model_id / "model.bin").read_bytes()


class Model:
    def __init__(self, out, proba=False):
        name = "predict_proba" if proba else "predict"
        setattr(self, name, lambda x: out(x) if callable(out) else out)


@pytest.mark.parametrize("model, ptype, expected", [
    (Model([0.75]), "action", (0.75, 0.5, "BUY", "Model prediction: 0.750")),
    (Model([0.25]), "action", (0.25, 0.5, "SELL", "Model prediction: 0.250")),
    (Model([0.6]), "action", (0.6, pytest.approx(0.2), "HOLD", "Model prediction: 0.600")),
    (Model([0.4]), "action", (0.4, pytest.approx(0.2), "HOLD", "Model prediction: 0.400")),
    (Model([0.75]), "price", (0.75, 0.5, "HOLD", "Model prediction: 0.750")),
    (Model((np.array([1]), None)), "action", (1.0, 1.0, "BUY", "Model prediction: 1.000")),
    (Model(np.array([[0.75, 0.25]]), proba=True), "action", (0.25, 0.75, "SELL", "Model probability: 0.250")),
    (Model(np.array([[0.1, 0.9]]), proba=True), "action", (0.9, 0.9, "BUY", "Model probability: 0.900")),
    (None, "action", (0.5, 0.5, "HOLD", "Unknown model type")),
])
def test_asking_a_model(framework, model, ptype, expected):
    a = framework._predict_with_model(model, np.ones((2, 2)), ptype, extra=1)
    assert list(a) == ["prediction_value", "confidence", "action", "reasoning"]
    assert tuple(a.values()) == expected


def test_asking_a_model_failures(framework, caplog_info):
    a = framework._predict_with_model(Model([np.array([0.1, 0.2])]), np.ones(3), "action")
    assert (a["prediction_value"], a["confidence"], a["action"]) == (0.5, 0.0, "HOLD")
    assert a["reasoning"].startswith("Prediction error: ")
    a = framework._predict_with_model(Model([0.5]), {"no": "reshape"}, "action")
    assert a["reasoning"] == "Prediction error: 'dict' object has no attribute 'reshape'"
    assert caplog_info.records[-1].getMessage() == "Failed to predict with model: " + a["reasoning"][18:]
    nan = framework._predict_with_model(Model([float("nan")]), np.ones(2), "action")
    assert nan["action"] == "HOLD" and np.isnan(nan["confidence"]) and nan["reasoning"] == "Model prediction: nan"


def test_model_saver_store(storage):
    from korvane_ai.utils.save_model import ModelSaver

    saver = ModelSaver(persistence_hub=storage)
    model_id = saver.save_model(model={"w": [1, 2]}, model_name="n", model_type="custom", broker="b", symbol="s",
                                timeframe="1d", tags=["x"], config_snapshot={"when": object()})
    data, meta = saver.load_model(model_id)
    assert saver.restore_model(data) == {"w": [1, 2]}
    assert (meta["model_id"], meta["model_type"], meta["tags"], meta["format"]) == (
        model_id, "custom", ["x"], "korvane_pack")
    assert saver.load_model("0" * 8) == (None, {})
    (storage.root / "models" / model_id / "model.bin").write_bytes(b"tampered")
    with pytest.raises(ValueError, match="checksum"):
        saver.load_model(model_id)
    for bad in ["../etc", "a/b", ".hidden", ""]:
        with pytest.raises(ValueError, match="Invalid model id"):
            saver.load_model(bad)
    with pytest.raises(ValueError, match="No storage object"):
        ModelSaver().load_model(model_id)


def test_real_callback_registry_hears_predictions(framework, models_db, storage, classifier, monkeypatch):
    monkeypatch.delitem(sys.modules, "korvane_ai.modules.hook_dispatcher")
    hooks = pytest.importorskip("korvane_ai.modules.hook_dispatcher")
    heard = []
    framework.hook_dispatcher = hooks.CallbackManager()
    framework.hook_dispatcher.register_callback("audit", lambda **kw: heard.append(kw), trigger="prediction")
    framework.persistence_hub = storage
    model_id = store(models_db, storage, classifier, "LogisticRegression")
    r = framework.predict(np.ones(4), model_id=model_id)
    assert heard == [{"prediction_id": r["prediction_id"], "model_id": model_id, "result": r,
                      "input_data": {"data_shape": (4,)}}]
