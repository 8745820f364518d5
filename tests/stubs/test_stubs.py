"""Type stubs: a .pyi beside every extension module, checked against the compiled
modules by mypy's stubtest, with the names of stubs and runtime in agreement.

Everything is checked on the package the tests import (the installed one, or a
build mirror on PYTHONPATH), so the stubs checked are the ones that ship.
"""
import ast
import functools
import importlib
import importlib.machinery
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import korvane_ai

HERE = pathlib.Path(__file__).resolve().parent
PKG = pathlib.Path(korvane_ai.__file__).resolve().parent

def _extension_modules():
    """(dotted name, path) of every compiled module of the package."""
    found = []
    for path in sorted(PKG.rglob("*")):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                rel = path.relative_to(PKG.parent)
                dotted = ".".join(rel.parts[:-1] + (path.name[: -len(suffix)],))
                found.append((dotted, path))
                break
    return found


def _stubs():
    """(dotted name, stub path) of every stub of the package."""
    return [(".".join(p.relative_to(PKG.parent).with_suffix("").parts), p) for p in sorted(PKG.rglob("*.pyi"))]


def _allowlist(name):
    """Entries of an allow-list file: the text before any comment, blank lines skipped."""
    lines = (line.split("#", 1)[0].strip() for line in (HERE / name).read_text().splitlines())
    return [line for line in lines if line]


def test_every_extension_module_has_a_stub_and_the_package_is_typed():
    assert (PKG / "py.typed").is_file()
    modules = _extension_modules()
    assert len(modules) > 50, modules
    missing = {name for name, path in modules if not path.with_name(name.rpartition(".")[2] + ".pyi").is_file()}
    assert not missing, f"extension modules without a stub: {sorted(missing)}"
    stray = {name for name, _ in _stubs()} - {name for name, _ in modules} - {"korvane_ai"}
    assert not stray, f"stubs without a module: {sorted(stray)}"


def test_stubtest_finds_stubs_and_runtime_in_agreement(tmp_path):
    """mypy's stubtest over the whole package; the allow-list holds only what it cannot see."""
    env = dict(os.environ)
    # the same package as this process imports, whether installed or a build mirror
    env["PYTHONPATH"] = os.pathsep.join([str(PKG.parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.pop("MYPYPATH", None)
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "korvane_ai", "--concise",
         "--allowlist", str(HERE / "stubtest_allowlist.txt")],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=1800,
    )
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]


def _walk(tree, runtime, prefix=""):
    """Yield (qualified name, stub node, runtime object, runtime owner) for the classes and
    functions a stub defines; the owner is the module or class whose namespace holds them."""
    space = vars(runtime)
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            qual = prefix + node.name
            value = space.get(node.name, MISSING)
            yield qual, node, value, runtime
            if isinstance(node, ast.ClassDef) and value is not MISSING:
                yield from _walk(node, value, qual + ".")


MISSING = object()


def _function_of(value):
    """The function behind a method, class or static method, property or cached property."""
    if isinstance(value, (classmethod, staticmethod)):
        return value.__func__
    if isinstance(value, property):
        return value.fget
    if isinstance(value, functools.cached_property):
        return value.func
    return getattr(value, "__func__", value)  # an instance method wrapper


def _stubbed_callables():
    out = []
    for name, path in _stubs():
        if name == "korvane_ai":
            continue
        runtime = importlib.import_module(name)
        for qual, node, value, owner in _walk(ast.parse(path.read_text()), runtime):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and value is not MISSING:
                out.append((name, qual, node, value, owner))
    return out


def test_classes_keep_their_module_and_qualified_name():
    """A stub's class is the runtime class of that name, filed under the same module (pickle, tools)."""
    wrong = []
    for name, path in _stubs():
        if name == "korvane_ai":
            continue
        runtime = importlib.import_module(name)
        for qual, node, value, _ in _walk(ast.parse(path.read_text()), runtime):
            if isinstance(node, ast.ClassDef):
                if value is MISSING:
                    wrong.append((f"{name}.{qual}", "missing"))
                elif (value.__module__, value.__qualname__) != (name, qual):
                    wrong.append((f"{name}.{qual}", value.__module__, value.__qualname__))
    assert not wrong


def test_functions_carry_their_names():
    """help(), tracebacks and tools show a function by __module__, __name__ and __qualname__:
    the same names the stubs give it (an alias keeps the name of the function it stands for)."""
    known = set(_allowlist("names_allowlist.txt"))
    wrong = set()
    for module, qual, node, value, owner in _stubbed_callables():
        fn = _function_of(value)
        name = getattr(fn, "__name__", None)
        alias = name != node.name and _function_of(vars(owner).get(name)) is fn
        prefix = qual[: -len(node.name)]
        # methods written in C (method descriptors) have no __module__, as in CPython itself
        c_method = inspect.ismethoddescriptor(fn) and not hasattr(fn, "__module__")
        if (name != node.name and not alias) or getattr(fn, "__qualname__", None) != f"{prefix}{name}" \
                or (getattr(fn, "__module__", None) != module and not c_method):
            wrong.add(f"{module}.{qual}")
    assert sorted(wrong - known) == [], "names differ from the stubs'"
    assert sorted(known - wrong) == [], "allow-listed, yet named right now: drop them from names_allowlist.txt"


def _marker_default(param):
    return type(param.default).__module__.startswith("fastapi.params")


def test_fastapi_handlers_keep_the_stubs_parameters():
    """The handlers that stubtest's allow-list spares (their defaults are FastAPI markers)
    still have the stub's parameter names, kinds and annotations, in order."""
    checked, wrong = 0, []
    for module, qual, node, value, _ in _stubbed_callables():
        fn = _function_of(value)
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            continue
        if not any(_marker_default(p) for p in sig.parameters.values()):
            continue
        checked += 1
        args = node.args
        stub = [(a.arg, ast.unparse(a.annotation) if a.annotation else None) for a in args.posonlyargs + args.args]
        stub += [(a.arg, ast.unparse(a.annotation)) for a in args.kwonlyargs]
        runtime = [(p.name, inspect.formatannotation(p.annotation) if p.annotation is not p.empty else None)
                   for p in sig.parameters.values()]
        names = lambda params: [name for name, _ in params]
        # annotations compared without module prefixes: Dict[str, Any], ModelCreateRequest, ...
        short = lambda params: [(n, a and re.sub(r"\b(?:\w+\.)+(\w+)", r"\1", a)) for n, a in params]
        if names(stub) != names(runtime) or short(stub) != short(runtime):
            wrong.append((f"{module}.{qual}", stub, runtime))
        if inspect.iscoroutinefunction(fn) != isinstance(node, ast.AsyncFunctionDef):
            wrong.append((f"{module}.{qual}", "async differs"))
    assert checked > 40 and not wrong


def test_stubbed_callables_have_runtime_signatures():
    """stubtest compares parameters only where inspect.signature answers; where it cannot, the
    stub is unchecked, so every such callable is listed (and the list kept exact)."""
    known = set(_allowlist("unsigned_allowlist.txt"))
    unsigned = set()
    for module, qual, _, value, _ in _stubbed_callables():
        if isinstance(value, (property, functools.cached_property)):
            continue
        try:
            inspect.signature(_function_of(value))
        except (TypeError, ValueError):
            unsigned.add(f"{module}.{qual}")
    assert sorted(unsigned - known) == [], "no runtime signature: stubtest cannot check these"
    assert sorted(known - unsigned) == [], "signed now: drop them from unsigned_allowlist.txt"
