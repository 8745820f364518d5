"""The stored-model road end to end: models saved with the model saver into the
local storage provider, their rows in PostgreSQL, the prediction row and the
callback registry's notice (callbacks and webhooks)."""
import json

import numpy as np
import pytest


@pytest.fixture
def store_dir(tmp_path):
    return tmp_path / "models"


@pytest.fixture
def stored(framework, models_db, store_dir):
    """The facade with a local provider in its storage slot (its set-up builds only an
    object-storage provider or the manager fallback), and a function that saves a model
    through the model saver and registers its metadata row."""
    from korvane_ai.utils.disk_backend import LocalStorageProvider
    from korvane_ai.utils.save_model import ModelSaver

    framework.persistence_hub = LocalStorageProvider({"base_path": str(store_dir)})

    def save(model, model_type):
        model_id = ModelSaver(persistence_hub=framework.persistence_hub).save_model(
            model=model, model_name="m", model_type=model_type, broker="paper", symbol="BTCUSDT", timeframe="1d")
        with models_db.cursor() as cur:
            cur.execute("INSERT INTO models.model_metadata VALUES (%s, 'm', %s, '1.0.0', %s, NULL, 'active')",
                        (model_id, model_type, json.dumps({"source": "test"})))
        return model_id

    return save


def rows(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT prediction_id, model_id, symbol, prediction_type, prediction_value, confidence, "
                    "input_data FROM models.predictions")
        return cur.fetchall()


def test_stored_trees_answer_and_are_recorded(framework, stored, models_db, ohlc, tools, webhook_sink):
    from korvane_ai.modules.booster_head import XGBoostModule

    trees = XGBoostModule(framework.config)
    assert trees.train(ohlc.astype(np.float64), tools.candle_labels(ohlc), epochs=1)["status"] == "completed"
    model_id = stored(trees, "XGBoostModule")
    heard = []
    framework.hook_dispatcher.register_callback("audit", lambda **kw: heard.append(kw), trigger="prediction")
    framework.hook_dispatcher.create_webhook(webhook_sink.url, ["prediction"])

    bar = ohlc[1994].astype(np.float64)  # a rising bar: class 1
    assert int(trees.predict(bar.reshape(1, -1))[0]) == 1
    r = framework.predict(bar, model_id=model_id, symbol="BTCUSDT")
    assert (r["action"], r["confidence"], r["prediction_value"], r["reasoning"]) == (
        "BUY", 1.0, 1.0, "Model prediction: 1.000")
    assert rows(models_db) == [(r["prediction_id"], model_id, "BTCUSDT", "action", 1.0, 1.0, '{"data_shape": [4]}')]
    assert heard == [{"prediction_id": r["prediction_id"], "model_id": model_id, "result": r,
                      "input_data": {"data_shape": (4,)}}]
    assert framework.hook_dispatcher.flush_webhooks(10) is True  # webhooks are sent off the prediction's thread
    ((headers, body),) = webhook_sink.received
    assert body["event"] == "prediction" and body["data"]["prediction_id"] == r["prediction_id"]
    assert framework.prediction_history == []


def test_stored_agent_answers(framework, stored, models_db, ohlc, tools):
    framework.sb3.create("PPO", tools.bull_env(ohlc))
    framework.sb3.train(512)
    code, _ = framework.sb3.predict_action(ohlc[99])
    assert code == 1
    model_id = stored(framework.sb3.model, "PPO")
    r = framework.predict(ohlc[99], model_id=model_id, symbol="ETHUSDT")
    # the restored agent's action (1, buy) is the record's value
    assert (r["action"], r["prediction_value"], r["confidence"], r["reasoning"]) == (
        "BUY", 1.0, 1.0, "Model prediction: 1.000")
    assert rows(models_db) == [(r["prediction_id"], model_id, "ETHUSDT", "action", 1.0, 1.0, '{"data_shape": [4]}')]


def test_missing_and_damaged_models(framework, stored, models_db, store_dir, ohlc, caplog_errors):
    from sklearn.linear_model import LogisticRegression

    x = ohlc[:200].astype(np.float64)
    model_id = stored(LogisticRegression().fit(x, (x[:, 3] > x[:, 0]).astype(int)), "LogisticRegression")
    assert framework.predict(x[0], model_id=model_id)["reasoning"].startswith("Model prediction: ")

    (store_dir / "models" / model_id / "model.bin").write_bytes(b"not the stored model")
    r = framework.predict(x[0], model_id=model_id, symbol="BTCUSDT")
    assert (r["action"], r["confidence"]) == ("HOLD", 0.0)
    assert r["reasoning"] == f"Error: Stored model {model_id} does not match its checksum"

    with models_db.cursor() as cur:
        cur.execute("INSERT INTO models.model_metadata VALUES ('never-saved', 'm', 'LogisticRegression', "
                    "'1.0.0', NULL, NULL, 'active')")
    r = framework.predict(x[0], model_id="never-saved", symbol="BTCUSDT")
    assert r["reasoning"] == "Error: Model data for ID never-saved not found"
    r = framework.predict(x[0], model_id="no-such-row", symbol="BTCUSDT")
    assert r["reasoning"] == "Error: Model with ID no-such-row not found"
    assert rows(models_db) == []
    assert f"Failed to predict with model_id {model_id}: Stored model {model_id} does not match its checksum" in [
        rec.getMessage() for rec in caplog_errors.records]
