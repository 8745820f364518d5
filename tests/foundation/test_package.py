"""The package is made of compiled extension modules at their package paths."""
import importlib
import importlib.machinery
import logging
import pathlib
import re

import pytest

import korvane_ai

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _declared_modules():
    text = (ROOT / "src" / "bindings" / "CMakeLists.txt").read_text()
    return re.findall(r"^\s*korvane_module\(\s*([\w.]+)", text, flags=re.M)


@pytest.mark.parametrize("name", _declared_modules())
def test_every_declared_module_imports_as_an_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert module.__name__ == name


def test_package_init_files_are_empty():
    pkg_dir = pathlib.Path(korvane_ai.__file__).parent
    inits = list(pkg_dir.rglob("__init__.py"))
    assert inits, "package tree has no __init__.py files"
    assert all(p.read_text() == "" for p in inits)
    assert not [p for p in pkg_dir.rglob("*.py") if p.name != "__init__.py"]


def test_get_logger_is_the_standard_logger(caplog):
    from korvane_ai.utils.logger import get_logger

    log = get_logger("korvane_ai.test")
    assert log is logging.getLogger("korvane_ai.test")
    with caplog.at_level(logging.INFO, logger="korvane_ai.test"):
        log.info("value %s", "100%")
    assert caplog.records[-1].getMessage() == "value 100%"
    assert get_logger("korvane_ai.test2", level=logging.DEBUG).level == logging.DEBUG
