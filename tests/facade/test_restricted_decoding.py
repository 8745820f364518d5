"""Stored model bytes never run code: payloads that named a global through a
dotted path, a whole package, or a helper reaching eval/subprocesses/files."""
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def call_global(module, name, *args):
    """A protocol-4 pickle that calls module.name(*args); a list argument is written as a list."""
    def text(s):
        b = s.encode()
        return b"X" + struct.pack("<I", len(b)) + b

    out = b"\x80\x04c" + module.encode() + b"\n" + name.encode() + b"\n("
    for a in args:
        if isinstance(a, list):
            out += b"](" + b"".join(text(x) for x in a) + b"e"
        elif isinstance(a, bytes):
            out += b"C" + bytes([len(a)]) + a
        elif a is None:
            out += b"N"
        elif isinstance(a, tuple):
            out += b"(" + b"".join(b"K" + bytes([x]) for x in a) + b"t"
        else:
            out += text(a)
    return out + b"tR."


def payloads(marker):
    shell = ["sh", "-c", f"touch {marker}"]
    return [
        call_global("numpy.f2py", "subprocess.Popen", shell),
        call_global("scipy._lib._testutils", "subprocess.Popen", shell),
        call_global("subprocess", "Popen", shell),
        call_global("os", "system", f"touch {marker}"),
        call_global("builtins", "eval", f"open({str(marker)!r}, 'w')"),
        call_global("builtins", "exec", f"open({str(marker)!r}, 'w')"),
        call_global("builtins", "getattr", "x", "y"),
        call_global("operator", "attrgetter", "__class__.__init__"),
        call_global("operator", "itemgetter", "a"),
        call_global("functools", "partial", "x"),
        call_global("numpy", "ndarray.__class__", "x"),
        call_global("numpy", "load", str(marker)),
        call_global("numpy", "memmap", str(marker)),
        call_global("importlib", "import_module", "os"),
        call_global("korvane_ai.conductor", "KorvaneAIFramework"),
    ]


def test_payloads_are_refused_and_nothing_runs(framework, tmp_path):
    marker = tmp_path / "ran"
    for data in payloads(marker):
        with pytest.raises(pickle.UnpicklingError, match="^Refusing to restore '"):
            framework._deserialize_model(data, "custom")
    assert not marker.exists()


def test_refusal_happens_before_the_module_is_imported(framework):
    sys.modules.pop("xml.dom.minidom", None)
    with pytest.raises(pickle.UnpicklingError, match="'xml.dom.minidom.parseString'"):
        framework._deserialize_model(call_global("xml.dom.minidom", "parseString", "<a/>"), "custom")
    assert "xml.dom.minidom" not in sys.modules


def test_constructors_and_helpers_stay_harmless(framework, tmp_path):
    # an array built from raw memory of object dtype would hand out wild pointers
    raw = call_global("numpy", "ndarray", (1,), "O", bytes([16]) * 8)
    code = textwrap.dedent(f"""
        import pickle
        from korvane_ai.conductor import KorvaneAIFramework
        fw = KorvaneAIFramework.__new__(KorvaneAIFramework)
        import logging; fw.logger = logging.getLogger("x")
        try:
            fw._deserialize_model({raw!r}, "custom")
        except TypeError as e:
            print("refused")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "refused"), run.stderr
    # the xgboost booster is made without its constructor, which would read a model file
    path = tmp_path / "model.json"
    booster = framework._deserialize_model(call_global("xgboost.core", "Booster", None, None, str(path)), "custom")
    assert type(booster).__name__ == "Booster" and "handle" not in booster.__dict__
    for data, match in [(call_global("_codecs", "encode", "x", "rot13"), "latin-1"),
                        (call_global("copyreg", "_reconstructor", "x", "y", "z"), "over other than object")]:
        with pytest.raises(pickle.UnpicklingError, match=match):
            framework._deserialize_model(data, "custom")


def test_member_objects_round_trip(framework):
    from sklearn.preprocessing import MinMaxScaler, StandardScaler
    from korvane_ai.config import KorvaneAIConfig

    X = np.random.default_rng(0).normal(size=(20, 3))
    cfg = KorvaneAIConfig()
    value = {"scaler": StandardScaler().fit(X), "mm": MinMaxScaler().fit(X), "cfg": cfg,
             "rng": np.random.default_rng(3), "when": np.datetime64("2024-01-02"), "x": np.float32(2.5)}
    for proto in (0, 2, 4, 5):
        back = framework._deserialize_model(pickle.dumps(value, protocol=proto), "custom")
        assert np.allclose(back["scaler"].transform(X), value["scaler"].transform(X)), proto
        assert np.allclose(back["mm"].transform(X), value["mm"].transform(X)), proto
        assert back["cfg"].model.hidden_dim == cfg.model.hidden_dim
        assert back["rng"].random() == np.random.default_rng(3).random()
        assert back["when"] == value["when"] and back["x"] == value["x"]
