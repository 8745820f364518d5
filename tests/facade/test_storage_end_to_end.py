"""Storage set-up end to end: the facade's storage object stores a model and the
stored-model road reads it back, on local storage (the default), on moto's S3
server and on the local fallback."""
import sys
import uuid

import numpy as np
import pytest

from .conftest import COMPONENT_MODULES, trained_trees

STORAGE_MODULES = {"korvane_ai.utils.bucket_backend", "korvane_ai.utils.disk_backend",
                   "korvane_ai.utils.persistence_hub"}
ENV = ["STORAGE_TYPE", "S3_BUCKET", "S3_REGION", "S3_PREFIX", "LOCAL_MODEL_PATH", "AWS_ACCESS_KEY_ID",
       "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY"]


@pytest.fixture
def storage_only(monkeypatch, tmp_path):
    """Every component but the storage modules is missing; a clean storage environment."""
    for name in COMPONENT_MODULES:
        if name not in STORAGE_MODULES:
            monkeypatch.setitem(sys.modules, name, None)
    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def classifier():
    from sklearn.linear_model import LogisticRegression

    X = np.array([[0, 0, 0, 0], [1, 1, 1, 1], [0, 0.1, 0, 0.1], [1, 0.9, 1, 0.9]])
    return LogisticRegression().fit(X, [0, 1, 0, 1])


def build(config=None):
    from korvane_ai.conductor import KorvaneAIFramework

    return KorvaneAIFramework(config) if config is not None else KorvaneAIFramework()


def save_and_predict(fw, db, model):
    from korvane_ai.utils.save_model import ModelSaver

    model_id = ModelSaver(persistence_hub=fw.persistence_hub).save_model(
        model=model, model_name="m", model_type="LogisticRegression", broker="b", symbol="BTCUSDT", timeframe="1h")
    with db.cursor() as cur:
        cur.execute("INSERT INTO models.model_metadata VALUES (%s, 'm', 'LogisticRegression', '1.0.0', '{}', "
                    "NULL, 'active')", (model_id,))
    return model_id, fw.predict(np.array([1.0, 1.0, 1.0, 1.0]), model_id=model_id)


def test_object_store_from_the_environment(storage_only, moto_endpoint, models_db, classifier, monkeypatch):
    import boto3

    from korvane_ai.utils.bucket_backend import S3StorageProvider

    bucket = "kv-" + uuid.uuid4().hex[:16]
    monkeypatch.setenv("STORAGE_TYPE", "s3")
    monkeypatch.setenv("S3_BUCKET", bucket)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "facade-access")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "facade-secret")
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)  # the AWS road, served by moto
    fw = build()
    try:
        hub = fw.persistence_hub
        assert type(hub) is S3StorageProvider and hub.bucket_name == bucket and hub.s3_client is None
        model_id, r = save_and_predict(fw, models_db, classifier)
        assert (r["action"], r["model_id"]) == ("BUY", model_id)
        client = boto3.client("s3", endpoint_url=moto_endpoint, region_name="us-east-1")
        keys = [o["Key"] for o in client.list_objects_v2(Bucket=bucket)["Contents"]]
        assert keys and all(k.startswith(f"models/{model_id}/") for k in keys)
    finally:
        fw.executor.shutdown(wait=True)


def test_object_store_credentials_from_the_configuration(storage_only, moto_endpoint, models_db, classifier,
                                                         monkeypatch):
    from korvane_ai.config import KorvaneAIConfig

    cfg = KorvaneAIConfig()
    cfg.storage.type = "s3"
    cfg.storage.s3_bucket = "kv-" + uuid.uuid4().hex[:16]
    cfg.storage.aws_access_key_id = "cfg-access"
    cfg.storage.aws_secret_access_key = "cfg-secret"
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    fw = build(cfg)
    try:
        assert fw.persistence_hub.connect() is True  # the section's keys reach the provider
        assert save_and_predict(fw, models_db, classifier)[1]["action"] == "BUY"
    finally:
        fw.executor.shutdown(wait=True)


def test_local_fallback_without_the_object_store_library(storage_only, models_db, classifier, monkeypatch,
                                                          tmp_path):
    from korvane_ai.utils import bucket_backend
    from korvane_ai.utils.persistence_hub import StorageManager

    monkeypatch.setattr(bucket_backend, "BOTO3_AVAILABLE", False)
    monkeypatch.setenv("STORAGE_TYPE", "s3")
    fw = build()
    try:
        hub = fw.persistence_hub
        assert type(hub) is StorageManager and hub.current_provider == "local"
        local = hub.get_provider()
        assert (str(local.base_path), local.enable_compression, local.enable_encryption) == ("models", False, False)
        model_id, r = save_and_predict(fw, models_db, classifier)
        assert r["action"] == "BUY"
        assert (tmp_path / "models" / "models" / model_id).is_dir()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["models"]  # no stray ./storage directory
    finally:
        fw.executor.shutdown(wait=True)


@pytest.mark.parametrize("configured", ["none", "default", "local_path"])
def test_default_configuration_stores_locally(tmp_path, monkeypatch, configured):
    """The facade as it comes, all components real: trained trees saved, loaded back, predicting alike."""
    from korvane_ai.config import KorvaneAIConfig
    from korvane_ai.conductor import KorvaneAIFramework
    from korvane_ai.utils.persistence_hub import StorageManager

    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)
    root = tmp_path / "models"
    if configured == "local_path":
        root = tmp_path / "elsewhere"
        monkeypatch.setenv("LOCAL_MODEL_PATH", str(root))
    with KorvaneAIFramework(KorvaneAIConfig() if configured == "default" else None) as fw:
        trees, X = trained_trees(classes=3)
        fw.models["xgboost"] = trees
        model_id = fw.save_model("trees", "xgboost", "binance", "BTCUSDT", "1h", tags=["default"])
        assert (root / "models" / model_id / "model.bin").is_file()
        fw.disable_model("xgboost")
        model, meta = fw.load_model(model_id)
        assert model is not trees and fw.models["xgboost"] is model and fw.model_states["xgboost"] == "enabled"
        assert (meta["model_id"], meta["symbol"], meta["tags"]) == (model_id, "BTCUSDT", ["default"])
        assert np.array_equal(model.predict_proba(X), trees.predict_proba(X))
        assert type(fw.persistence_hub) is StorageManager and fw.persistence_hub.current_provider == "local"
    assert not (tmp_path / "storage").exists()  # the manager keeps no store of its own beside it
