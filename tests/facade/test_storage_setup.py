"""Storage set-up: local storage through a storage manager for the "local" storage type, the
object-storage provider for any other, and the local fallback when the chosen road fails."""
import logging
import sys
import types

import pytest

ENV = ["STORAGE_TYPE", "S3_BUCKET", "S3_REGION", "S3_PREFIX", "LOCAL_MODEL_PATH", "AWS_ACCESS_KEY_ID",
       "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"]


def install(monkeypatch, name, **classes):
    mod = types.ModuleType(name)
    mod.__dict__.update(classes)
    monkeypatch.setitem(sys.modules, name, mod)


class StorageException(Exception):
    pass


class FailingS3:
    def __init__(self, config=None):
        raise StorageException("boto3 is required for S3 storage provider")


class Local:
    def __init__(self, config=None):
        if not (config is None or type(config) is dict):
            raise TypeError("config")
        self.config = config


class Manager:
    """Like the storage manager: a providers map and set_provider, no add_provider."""

    def __init__(self, config=None):
        self.providers, self.current_provider, self.selected = {}, None, []

    def set_provider(self, name):
        self.selected.append(name)
        self.current_provider = name
        return name in self.providers


def build(config=None):
    from korvane_ai.conductor import KorvaneAIFramework

    return KorvaneAIFramework(config) if config is not None else KorvaneAIFramework()


def test_provider_settings_from_environment(no_components, monkeypatch, caplog_info):
    received = []
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=lambda cfg: received.append(cfg) or cfg)
    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("STORAGE_TYPE", "s3")
    monkeypatch.setenv("S3_REGION", "")
    fw = build()
    assert received == [{"storage_type": "s3", "s3_bucket": None, "s3_region": "", "s3_prefix": "models",
                         "local_path": "./models", "aws_access_key_id": None, "aws_secret_access_key": None,
                         "aws_session_token": None}]
    assert fw.persistence_hub is received[0]
    assert "Storage manager initialized successfully" in [r.getMessage() for r in caplog_info.records]
    fw.executor.shutdown()


def test_local_fallback(no_components, monkeypatch, caplog_info):
    monkeypatch.setenv("STORAGE_TYPE", "s3")
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=FailingS3)
    install(monkeypatch, "korvane_ai.utils.disk_backend", LocalStorageProvider=Local)
    install(monkeypatch, "korvane_ai.utils.persistence_hub", StorageManager=Manager)
    fw = build()
    hub = fw.persistence_hub
    assert isinstance(hub, Manager) and hub.selected == ["local"]
    assert hub.providers["local"].config == {"base_path": "models", "enable_compression": False,
                                             "enable_encryption": False}
    lines = [(r.levelno, r.getMessage()) for r in caplog_info.records]
    assert (logging.ERROR, "Failed to initialize storage manager: boto3 is required for S3 storage provider") in lines
    assert (logging.INFO, "Using local storage fallback") in lines
    # a manager that cannot select the provider drops the fallback
    refusing = type("Refusing", (Manager,), {"set_provider": lambda self, name: False})
    install(monkeypatch, "korvane_ai.utils.persistence_hub", StorageManager=refusing)
    fw2 = build()
    assert fw2.persistence_hub is None
    assert any(m.startswith("Failed to initialize local storage fallback: ") for m in
               (r.getMessage() for r in caplog_info.records))
    fw.executor.shutdown()
    fw2.executor.shutdown()


def test_fallback_modules_missing(no_components, monkeypatch, caplog_info):
    monkeypatch.setenv("STORAGE_TYPE", "s3")
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=FailingS3)
    fw = build()
    assert fw.persistence_hub is None
    assert any(r.getMessage().startswith("Local storage modules not available: ") for r in caplog_info.records)
    fw.executor.shutdown()


class Recorder:
    """An object-storage provider that records the settings it was built with."""

    built = []

    def __init__(self, config=None):
        Recorder.built.append(config)


def fake_storage(monkeypatch):
    Recorder.built = []
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=Recorder)
    install(monkeypatch, "korvane_ai.utils.disk_backend", LocalStorageProvider=Local)
    install(monkeypatch, "korvane_ai.utils.persistence_hub", StorageManager=Manager)


@pytest.mark.parametrize("storage_type, local", [(None, True), ("local", True), ("LOCAL", True), ("Local", True),
                                                 ("s3", False), ("minio", False), (" local", False), ("", False)])
def test_storage_type_chooses_the_road(no_components, monkeypatch, caplog_info, storage_type, local):
    fake_storage(monkeypatch)
    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    if storage_type is not None:
        monkeypatch.setenv("STORAGE_TYPE", storage_type)
    monkeypatch.setenv("LOCAL_MODEL_PATH", "./kept/models")
    fw = build()
    hub = fw.persistence_hub
    lines = [(r.levelno, r.getMessage()) for r in caplog_info.records]
    done = lines.index((logging.INFO, "Storage manager initialized successfully"))
    if local:
        assert isinstance(hub, Manager) and hub.selected == ["local"] and Recorder.built == []
        assert hub.providers["local"].config == {"base_path": "kept/models", "enable_compression": False,
                                                 "enable_encryption": False}
        assert lines[done - 1] == (logging.INFO, "Using local storage at ./kept/models")
    else:
        assert isinstance(hub, Recorder) and Recorder.built[0]["storage_type"] == storage_type
        assert not any(m.startswith("Using local storage") for _, m in lines)
    fw.executor.shutdown()


def test_local_road_from_the_configuration_section(no_components, monkeypatch, caplog_info, tmp_path):
    from korvane_ai.config import KorvaneAIConfig

    fake_storage(monkeypatch)
    monkeypatch.setenv("STORAGE_TYPE", "s3")  # read by the section's default only
    cfg = KorvaneAIConfig()
    cfg.storage.type = "local"
    cfg.storage.local_path = tmp_path / "store"  # a path object is accepted too
    fw = build(cfg)
    assert fw.persistence_hub.providers["local"].config["base_path"] == str(tmp_path / "store")
    assert Recorder.built == []
    # a local road that fails takes the fallback on ./models, with the storage manager's error line
    cfg.storage.local_path = None
    fw2 = build(cfg)
    assert fw2.persistence_hub.providers["local"].config["base_path"] == "models"
    lines = [(r.levelno, r.getMessage()) for r in caplog_info.records]
    errors = [m for level, m in lines if level == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Failed to initialize storage manager: ")
    assert (logging.INFO, "Using local storage fallback") in lines
    fw.executor.shutdown()
    fw2.executor.shutdown()


def test_local_road_modules_missing(no_components, monkeypatch, caplog_info):
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=Recorder)
    monkeypatch.delenv("STORAGE_TYPE", raising=False)
    fw = build()
    assert fw.persistence_hub is None
    lines = [(r.levelno, r.getMessage()) for r in caplog_info.records]
    assert any(level == logging.WARNING and m.startswith("Storage manager modules not available: ")
               for level, m in lines)
    assert not any("fallback" in m for _, m in lines)
    fw.executor.shutdown()
