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


def test_failed_imports_show_the_dependencys_own_error():
    import os
    import subprocess
    import sys

    modules = ["exit_advisor", "exposure_guard", "chart_signals", "adaptive_gauge", "regime_adapter",
               "incentive_tuner", "booster_head", "decision_picker", "arena_builder"]
    code = f"""
import importlib, importlib.abc, sys

class Broken(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name in ("korvane_ai.config", "korvane_ai.data_structures", "config", "data_structures"):
            raise RuntimeError("broken dependency " + name)

sys.meta_path.insert(0, Broken())
for name in {modules!r}:
    try:
        importlib.import_module("korvane_ai.modules." + name)
        print(name, "imported")
    except BaseException as e:
        print(name, type(e).__name__, str(e).split(" ")[0])
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"{m} RuntimeError broken" for m in modules]
