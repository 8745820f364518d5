"""Storage set-up: the object-storage provider, and the local fallback through a storage manager."""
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


def build():
    from korvane_ai.conductor import KorvaneAIFramework

    return KorvaneAIFramework()


def test_provider_settings_from_environment(no_components, monkeypatch, caplog_info):
    received = []
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=lambda cfg: received.append(cfg) or cfg)
    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("S3_REGION", "")
    fw = build()
    assert received == [{"storage_type": "local", "s3_bucket": None, "s3_region": "", "s3_prefix": "models",
                         "local_path": "./models", "aws_access_key_id": None, "aws_secret_access_key": None,
                         "aws_session_token": None}]
    assert fw.persistence_hub is received[0]
    assert "Storage manager initialized successfully" in [r.getMessage() for r in caplog_info.records]
    fw.executor.shutdown()


def test_local_fallback(no_components, monkeypatch, caplog_info):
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
    install(monkeypatch, "korvane_ai.utils.bucket_backend", S3StorageProvider=FailingS3)
    fw = build()
    assert fw.persistence_hub is None
    assert any(r.getMessage().startswith("Local storage modules not available: ") for r in caplog_info.records)
    fw.executor.shutdown()
