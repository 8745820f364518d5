"""The storage contract: abstract provider base, settings record, exceptions."""
import dataclasses
import inspect
import pathlib
import pickle

import pytest

from korvane_ai.utils.backend_contract import (
    StorageConfig,
    StorageConnectionError,
    StorageException,
    StorageNotFoundError,
    StorageOperationError,
    StorageProvider,
)

OPS = ["connect", "disconnect", "exists", "upload_file", "download_file", "delete_file",
       "list_files", "get_file_info", "create_directory", "get_storage_type"]


def _provider_class(omit=None):
    body = {op: (lambda self, *a, **k: True) for op in OPS if op != omit}
    return type("P", (StorageProvider,), body)


def test_abstract_base_refuses_instances_and_incomplete_subclasses():
    with pytest.raises(TypeError, match="abstract"):
        StorageProvider()
    for op in OPS:
        with pytest.raises(TypeError, match=op):
            _provider_class(omit=op)()
    assert sorted(StorageProvider.__abstractmethods__) == sorted(OPS)


def test_python_subclass_and_contract_stubs():
    # Every operation defers to the contract's own body, which answers None.
    body = {op: (lambda op: lambda self, *a: getattr(super(P, self), op)(*a))(op) for op in OPS}
    P = type("P", (StorageProvider,), body)
    p = P()
    assert p.connect() is None and p.list_files("x") is None and p.upload_file("a", "b") is None
    assert p.config == {} and p.logger is None
    assert str(inspect.signature(StorageProvider.upload_file)) == "(self, local_path, remote_path, metadata=None)"
    assert str(inspect.signature(StorageProvider.list_files)) == "(self, prefix='')"


def test_config_map_identity_and_type():
    P = _provider_class()
    given = {"base_path": "x"}
    assert P(given).config is given
    empty = {}
    assert P(empty).config == {} and P(empty).config is not empty
    assert P(None).config == {}
    with pytest.raises(TypeError, match="config"):
        P(StorageConfig())
    with pytest.raises(TypeError, match="config"):
        P([("a", 1)])


def test_set_logger():
    p = _provider_class()()
    marker = object()
    assert p.set_logger(marker) is None and p.logger is marker
    p.set_logger(None)
    assert p.logger is None


def test_c_provider_is_a_storage_provider():
    from korvane_ai.utils.disk_backend import LocalStorageProvider
    assert issubclass(LocalStorageProvider, StorageProvider)
    assert not LocalStorageProvider.__abstractmethods__


def test_storage_config_defaults():
    c = StorageConfig()
    assert dataclasses.is_dataclass(c)
    assert (c.provider, c.base_path, c.options) == ("local", "./storage", {})
    expected = dict(s3_endpoint=None, s3_bucket="korvane-models", s3_access_key=None, s3_secret_key=None,
                    s3_region="us-east-1", s3_use_ssl=True, azure_connection_string=None,
                    azure_container="korvane-models", gcs_project=None, gcs_bucket="korvane-models",
                    enable_compression=False, enable_encryption=False, encryption_key=None,
                    compression_level=6, chunk_size=8192, timeout=300, max_retries=3)
    assert {k: getattr(c, k) for k in expected} == expected
    assert [f.name for f in dataclasses.fields(c)][:3] == ["provider", "base_path", "options"]


def test_storage_config_settings():
    c = StorageConfig("s3", "/data", s3_bucket="b", extra=1, chunk_size=None)
    assert (c.provider, c.base_path, c.s3_bucket, c.chunk_size) == ("s3", "/data", "b", None)
    assert c.options == {"s3_bucket": "b", "extra": 1, "chunk_size": None}
    assert StorageConfig(base_path="x", provider="s3").base_path == "x"


@pytest.mark.parametrize("args, kwargs", [
    (("local", "./s", "extra"), {}),
    ((), {"base_path": pathlib.Path("x")}),
    ((None,), {}),
    (("local",), {"provider": "s3"}),
])
def test_storage_config_refusals(args, kwargs):
    with pytest.raises(TypeError):
        StorageConfig(*args, **kwargs)


def test_storage_config_repr_hides_secrets():
    c = StorageConfig(encryption_key="k-SECRET", s3_secret_key="s-SECRET", azure_connection_string="a-SECRET")
    assert "SECRET" not in repr(c)
    assert c.encryption_key == "k-SECRET"


def test_exception_family():
    for cls in (StorageConnectionError, StorageOperationError, StorageNotFoundError):
        assert issubclass(cls, StorageException)
        with pytest.raises(StorageException) as info:
            raise cls("boom")
        assert str(info.value) == "boom" and info.value.args == ("boom",)
    assert issubclass(StorageException, Exception)
    e = pickle.loads(pickle.dumps(StorageConnectionError("x")))
    assert type(e) is StorageConnectionError and e.args == ("x",)
    assert StorageException.__doc__ == "Base exception for storage operations."
