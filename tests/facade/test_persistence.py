"""Stored models through the facade: the model saver over the real local provider and over S3
(moto's server), and a small application model manager over the same saver; search, analysis
and fine-tuning from a stored model."""
import dataclasses
import logging
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

from .conftest import LOGGER, messages

FIELDS = dict(model_name="trees", broker="binance", symbol="BTCUSDT", timeframe="1h")


pytestmark = pytest.mark.usefixtures("caplog_info")


@pytest.fixture(params=["local", "s3"])
def store(request, tmp_path):
    """The real storage providers: local files, or an S3 bucket on moto's server."""
    if request.param == "local":
        from korvane_ai.utils.disk_backend import LocalStorageProvider

        provider = LocalStorageProvider({"base_path": str(tmp_path / "store")})
        provider.listing = lambda: sorted(str(p.relative_to(tmp_path / "store"))
                                          for p in (tmp_path / "store").rglob("*") if p.is_file())
        return provider
    from korvane_ai.utils.bucket_backend import S3StorageProvider

    endpoint = request.getfixturevalue("moto_endpoint")
    provider = S3StorageProvider({"s3_endpoint": endpoint, "s3_bucket": "kv-" + uuid.uuid4().hex[:16],
                                  "s3_access_key": "a", "s3_secret_key": "s", "s3_use_ssl": False})
    provider.listing = lambda: sorted(o["Key"] for o in provider.s3_client.list_objects_v2(
        Bucket=provider.bucket_name).get("Contents", []))
    return provider


@dataclasses.dataclass
class Metadata:
    model_id: str
    model_name: str
    model_type: str
    broker: str
    symbol: str
    timeframe: str
    version: str
    tags: list
    performance_metrics: dict

    def to_dict(self):
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Analysis:
    model_id: str
    rows: int
    answers: dict

    def to_dict(self):
        return dataclasses.asdict(self)


class ModelManager:
    """The application's model manager: the model saver over real storage plus a catalogue."""

    def __init__(self, storage):
        from korvane_ai.utils.save_model import ModelSaver

        self.saver = ModelSaver(persistence_hub=storage)
        self.catalogue = {}

    def save_model(self, model, **fields):
        model_id = self.saver.save_model(model=model, **fields)
        keep = {f.name for f in dataclasses.fields(Metadata)}
        self.catalogue[model_id] = Metadata(model_id=model_id, **{
            k: (v if v is not None else ([] if k == "tags" else {})) for k, v in fields.items() if k in keep})
        return model_id

    def load_model(self, model_id):
        data, meta = self.saver.load_model(model_id)
        if data is None:
            raise KeyError(f"no stored model {model_id}")
        return self.saver.restore_model(data, meta["model_type"]), self.catalogue[model_id]

    def get_models_by_criteria(self, broker=None, symbol=None, timeframe=None, model_type=None, tags=None,
                               min_performance=None):
        for meta in self.catalogue.values():
            wanted = dict(broker=broker, symbol=symbol, timeframe=timeframe, model_type=model_type)
            if any(v is not None and getattr(meta, k) != v for k, v in wanted.items()):
                continue
            if tags and not set(tags) <= set(meta.tags):
                continue
            if min_performance is not None and meta.performance_metrics.get("f1_score", 0.0) < min_performance:
                continue
            yield meta

    def analyze_model(self, model_id, market_data):
        model, _ = self.load_model(model_id)
        codes = model.predict(market_data)
        return Analysis(model_id, len(market_data), {int(c): int((codes == c).sum()) for c in np.unique(codes)})


@pytest.fixture
def trained(facade, real):
    """The facade over real trees trained on separable features."""
    real.attach(facade, xgboost=real.trees())
    f = np.tile([0.0, 1.0, 2.0], 30)
    assert facade.train(pd.DataFrame({"f": f, "g": -f, "label": f.astype(int)}), epochs=1)["xgboost"][
        "status"] == "completed"
    return facade


X = np.array([[0.0, 0.0], [1.0, -1.0], [2.0, -2.0]])


def test_saver_road_stores_and_restores_the_trees(trained, store, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fw = trained
    fw.persistence_hub = store
    model_id = fw.save_model(model_type="xgboost", tags=["x"], **FIELDS)
    assert f"Model saved successfully with ID: {model_id}" in messages(caplog)
    assert {f"models/{model_id}/metadata.json", f"models/{model_id}/model.bin"} <= set(store.listing())
    original = fw.xgboost
    fw.disable_model("xgboost")
    model, meta = fw.load_model(model_id)
    assert type(model) is type(original) and model is not original
    assert np.array_equal(model.predict_proba(X), original.predict_proba(X))
    assert model.class_labels == [0, 1, 2]
    assert (meta["model_type"], meta["symbol"], meta["tags"]) == ("xgboost", "BTCUSDT", ["x"])
    assert fw.models["xgboost"] is model and fw.model_states["xgboost"] == "enabled"
    assert f"Model loaded successfully: {model_id}" in messages(caplog)


def test_manager_road(trained, store, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fw = trained
    fw.persistence_hub = None  # the manager is the only road used
    fw.model_manager = ModelManager(store)
    a = fw.save_model(model_type="xgboost", tags=["fast", "fx"], performance_metrics={"f1_score": 0.9}, **FIELDS)
    b = fw.save_model(model_type="sb3", **dict(FIELDS, symbol="EURUSD"))  # no instance: a placeholder
    assert "Model type 'sb3' not found or not initialized, creating placeholder" in messages(caplog)
    model, meta = fw.load_model(b)
    assert model["type"] == "placeholder" and model["error"] == "Model was not properly initialized"
    assert meta == dataclasses.asdict(fw.model_manager.catalogue[b]) and fw.model_states["sb3"] == "enabled"
    assert [m["model_id"] for m in fw.get_models_by_criteria(broker="binance")] == [a, b]
    assert [m["model_id"] for m in fw.get_models_by_criteria(tags=["fx"], min_performance=0.5)] == [a]
    assert fw.get_models_by_criteria(symbol="nothing") == []
    analysis = fw.analyze_model(a, X)
    assert analysis == {"model_id": a, "rows": 3, "answers": {0: 1, 1: 1, 2: 1}}
    assert f"Model analysis completed: {a}" in messages(caplog)


def test_without_a_saver_nothing_is_reported_saved(trained, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setitem(sys.modules, "korvane_ai.utils.save_model", None)
    with pytest.raises(ImportError):
        trained.save_model(model_type="xgboost", **FIELDS)
    lines = messages(caplog)
    assert any(m.startswith("Model saver module not available: ") for m in lines)
    assert any(m.startswith("Failed to save model: ") for m in lines)
    assert not any("saved successfully" in m or "fallback" in m for m in lines)
    with pytest.raises(ValueError, match="^Model loading not available: "):
        trained.load_model("abc")
    assert trained.load_model("abc", critical=False) == (None, {})


def test_unknown_and_broken_models(trained, store, caplog):
    trained.persistence_hub = store
    with pytest.raises(ValueError, match="^Model not found: nothing-here$"):
        trained.load_model("nothing-here")
    assert "Failed to load model: Model not found: nothing-here" in messages(caplog)
    assert trained.load_model("nothing-here", critical=False) == (None, {})
    assert "Failed to load model (non-critical): Model not found: nothing-here" in messages(caplog)
    assert "nothing-here" not in trained.models and "unknown" not in trained.models


@pytest.mark.parametrize("answer, error", [(7, TypeError), (None, ValueError)])
def test_store_answers_that_are_no_id(framework, answer, error, caplog):
    class Manager:
        def save_model(self, **kw):
            return answer

    framework.model_manager = Manager()
    with pytest.raises(error):
        framework.save_model(model_type="xgboost", **FIELDS)
    assert any(m.startswith("Failed to save model: ") for m in messages(caplog))


@pytest.mark.parametrize("change", [{"version": None}, {"symbol": None}, {"tags": ("a",)}, {"notes": 3},
                                    {"config_snapshot": []}, {"model_type": 1}])
def test_save_model_argument_kinds(framework, caplog, change):
    with pytest.raises(TypeError):
        framework.save_model(**dict(FIELDS, model_type="xgboost", **change))
    assert caplog.records == []


def test_search_and_analysis_without_a_manager(framework, caplog):
    framework.model_manager = None
    assert framework.get_models_by_criteria(broker="b", min_performance=1.0) == []
    assert messages(caplog) == ["Model manager not available, returning empty list"]
    basic = framework.analyze_model("m1", market_data=object())
    assert list(basic) == ["model_id", "analysis_type", "status", "timestamp"]
    assert basic["status"] == "model_manager_not_available" and basic["model_id"] == "m1"
    with pytest.raises(TypeError, match="min_performance"):
        framework.get_models_by_criteria(min_performance=1)


def test_manager_failures(framework, caplog):
    class Item:
        def to_dict(self):
            return {"a": 1}

    class Manager:
        def get_models_by_criteria(self, **kw):
            return (Item(), object())

        def analyze_model(self, model_id, market_data):
            return type("A", (), {"to_dict": lambda self: [1]})()

    framework.model_manager = Manager()
    assert framework.get_models_by_criteria() == []
    assert any(m.startswith("Failed to get models by criteria: ") for m in messages(caplog))
    with pytest.raises(TypeError):
        framework.analyze_model("m")
    assert messages(caplog)[-1].startswith("Failed to analyze model: ")


# --- fine-tuning ---------------------------------------------------------------------------------


def test_fine_tune_continues_the_stored_trees(trained, store, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fw = trained
    fw.persistence_hub = store
    model_id = fw.save_model(model_type="xgboost", **FIELDS)
    rounds = fw.xgboost.model.get_booster().num_boosted_rounds()
    f = np.tile([0.0, 1.0, 2.0], 30)
    result = fw.fine_tune(model_id, pd.DataFrame({"f": f, "g": -f, "label": f.astype(int)}), epochs=1,
                          learning_rate=0.05)
    assert result["xgboost"]["status"] == "completed"
    assert fw.xgboost is fw.models["xgboost"]  # the stored trees took the member's place
    booster = fw.xgboost.model.get_booster()
    assert booster.num_boosted_rounds() == 2 * rounds  # grown from the stored booster
    assert fw.xgboost.model.get_params()["learning_rate"] == 0.05
    lines = messages(caplog)
    assert "Starting fine-tuning for 1 epochs with learning rate 0.05" in lines
    assert lines[-1] == "Fine-tuning completed"


def test_fine_tune_continues_the_stored_agent(facade, real, market, store):
    fw = facade
    fw.persistence_hub = store
    agent = real.agent(market)
    real.attach(fw, sb3=agent)
    model_id = fw.save_model(model_type="sb3", **FIELDS)
    stored = [p.detach().clone() for p in agent.model.policy.parameters()]
    agent.model.policy.optimizer.param_groups[0]["lr"] = 1.0  # the live agent is left behind
    result = fw.fine_tune(model_id, market.iloc[:300], epochs=1, learning_rate=5e-4)
    assert result["sb3"]["status"] == "completed" and result["sb3"]["timesteps"] == 1000
    tuned = fw.sb3
    assert tuned is not agent and fw.models["sb3"] is tuned
    assert tuned.model.learning_rate == 5e-4
    assert tuned.model.policy.optimizer.param_groups[0]["lr"] == pytest.approx(5e-4)
    moved = [not np.allclose(a, b.detach()) for a, b in zip(stored, tuned.model.policy.parameters())]
    assert any(moved)
    # trained from the stored weights: still close to them after 1000 small steps
    assert all(np.abs(a - b.detach().numpy()).max() < 0.5 for a, b in zip(stored, tuned.model.policy.parameters()))


def test_fine_tune_without_a_base_model(framework, fakes, caplog_info):
    fakes.enable_all(framework, ["chart_signals"])
    caplog_info.clear()
    result = framework.fine_tune("missing", [1, 2])
    assert result == {"chart_signals": {"status": "skipped", "epochs": 10, "reason": "no training step for this model"}}
    lines = messages(caplog_info)
    assert lines[0] == "Starting fine-tuning for 10 epochs with learning rate 0.0001"
    assert "Could not load base model from missing, proceeding without it" in lines
    caplog_info.clear()
    with pytest.raises(TypeError, match="epochs"):
        framework.fine_tune("missing", [1], epochs=2.0)
    with pytest.raises(TypeError, match="learning_rate"):
        framework.fine_tune("missing", [1], learning_rate="fast")
    assert caplog_info.records == []
