"""Import manager: safe imports of present and missing modules, required
attributes, the one fallback, the cache and the failure records."""
import importlib
import json
import sys

import pytest

from korvane_ai.utils import lazy_loader
from korvane_ai.utils.lazy_loader import ImportManager

MISSING = "korvane_missing_module_xyz"


@pytest.fixture
def im():
    return ImportManager()


def test_fresh_status(im):
    assert im.get_import_status() == {"cached_modules": [], "failed_imports": {}, "fallback_modules": {}}


def test_present_module_is_cached(im, logs):
    assert im.safe_import("json") is json
    assert im.safe_import("json", required_attributes=["no_such_attr"]) is json  # cache answers first
    assert im.safe_import("json.decoder") is sys.modules["json.decoder"]
    assert logs("lazy_loader") == ["Successfully imported json", "Successfully imported json.decoder"]
    assert im.get_import_status()["cached_modules"] == ["json", "json.decoder"]


def test_missing_module(im, logs):
    assert im.safe_import(MISSING) is None
    assert im.failed_imports == {MISSING: f"No module named '{MISSING}'"}
    assert logs("lazy_loader", "WARNING") == [f"Failed to import {MISSING}: No module named '{MISSING}'"]


def test_required_attributes(im):
    assert im.safe_import("json", required_attributes=["dumps", "nope", "loads", "nope2"]) is None
    assert im.failed_imports["json"] == "Module json missing attributes: ['nope', 'nope2']"
    assert "json" not in im.import_cache
    assert im.safe_import("json", required_attributes=[]) is json  # an empty list tests nothing
    with pytest.raises(TypeError):
        ImportManager().safe_import("json", required_attributes=[1])  # not a name: passes to the caller


@pytest.mark.parametrize("fallback", [None, "", MISSING])
def test_no_fallback_step(im, logs, fallback):
    assert im.safe_import(MISSING, fallback) is None
    assert not any(l.startswith("Trying fallback module") for l in logs("lazy_loader"))


def test_fallback(im, logs):
    for _ in range(2):
        assert im.safe_import(MISSING, "json") is json
    assert im.get_import_status()["cached_modules"] == ["json"] and list(im.failed_imports) == [MISSING]
    assert logs("lazy_loader", "INFO") == ["Trying fallback module: json"] * 2
    assert len(logs("lazy_loader", "WARNING")) == 2
    other = ImportManager()
    assert other.safe_import(MISSING, MISSING + "_2") is None
    assert list(other.failed_imports) == [MISSING, MISSING + "_2"]
    assert other.safe_import(MISSING, "json", ["no_such_attr"]) is None  # the fallback is held to the same test


def test_registered_fallback_is_only_recorded(im, logs):
    im.register_fallback(MISSING, "json")
    im.register_fallback(MISSING, "csv")
    assert im.safe_import(MISSING) is None
    status = im.get_import_status()
    assert status["fallback_modules"] == {MISSING: "csv"} and status["fallback_modules"] is im.fallback_modules
    assert logs("lazy_loader", "INFO") == [f"Registered fallback json for {MISSING}", f"Registered fallback csv for {MISSING}"]


def test_failed_name_that_imports_later(im, tmp_path, monkeypatch):
    name = "korvane_late_module"
    assert im.safe_import(name) is None
    (tmp_path / f"{name}.py").write_text("VALUE = 7\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    try:
        assert im.safe_import(name).VALUE == 7
        assert name in im.import_cache and name in im.failed_imports
        im.clear_cache()
        assert im.get_import_status()["cached_modules"] == [] and name in im.failed_imports
        assert im.safe_import(name) is sys.modules[name]
    finally:
        sys.modules.pop(name, None)


def test_other_failures_pass_to_the_caller(im, tmp_path, monkeypatch):
    (tmp_path / "korvane_bad_init.py").write_text("raise ZeroDivisionError('init')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    with pytest.raises(ZeroDivisionError):
        im.safe_import("korvane_bad_init", "json")
    with pytest.raises(ValueError):
        im.safe_import("")
    with pytest.raises(TypeError):
        im.safe_import(".relative")
    assert im.failed_imports == {}


def test_import_class(im, logs):
    from collections import OrderedDict
    assert im.import_class("collections", "OrderedDict") is OrderedDict
    assert im.import_class(MISSING, "OrderedDict", "collections") is OrderedDict
    assert im.import_class(MISSING, "X") is None
    assert logs("lazy_loader", "ERROR") == []
    assert im.import_class(MISSING, "Nope", "collections") is None
    assert logs("lazy_loader", "ERROR") == [
        f"Class Nope not found in {MISSING}: module 'collections' has no attribute 'Nope'"]


def test_module_functions(monkeypatch):
    assert lazy_loader.get_lazy_loader() is lazy_loader._lazy_loader
    fresh = ImportManager()
    monkeypatch.setattr(lazy_loader, "_lazy_loader", fresh)
    assert lazy_loader.safe_import("json") is json and "json" in fresh.import_cache
    assert lazy_loader.safe_import(MISSING, "json", ["dumps"]) is json
    assert lazy_loader.import_class("json", "JSONDecoder") is json.JSONDecoder
