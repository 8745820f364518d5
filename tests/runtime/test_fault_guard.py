"""Fault handling: the exception family and records, and the error handler's
classification, logging, recovery strategies, callbacks, statistics and repeat limit."""
import builtins
import dataclasses
import datetime
import sys

import pytest

from korvane_ai.utils import fault_guard as fg
from korvane_ai.utils import lazy_loader, ram_governor, worker_pool
from korvane_ai.utils.fault_guard import ErrorCategory as Cat
from korvane_ai.utils.fault_guard import ErrorHandler
from korvane_ai.utils.fault_guard import ErrorSeverity as Sev


@pytest.fixture
def h():
    return ErrorHandler()


def test_enumerations():
    assert [(m.name, m.value) for m in Sev] == [("LOW", "low"), ("MEDIUM", "medium"), ("HIGH", "high"),
                                                ("CRITICAL", "critical")]
    assert [m.value for m in Cat] == ["import", "memory", "thread", "trading", "model", "configuration",
                                      "network", "validation", "test", "unknown"]
    assert Cat("memory") is Cat.MEMORY and Cat(Cat.MEMORY) is Cat.MEMORY and Sev.LOW != "low"
    for bad in ("MEMORY", "nothing"):
        with pytest.raises(ValueError):
            Cat(bad)


def test_error_info_record():
    now = datetime.datetime.now()
    a = fg.ErrorInfo("E", "m", Sev.LOW, Cat.TEST, now)
    b = fg.ErrorInfo(error_type="E", message="m", severity=Sev.LOW, category=Cat.TEST, timestamp=now)
    assert a == b and a.context == {} and a.context is not b.context
    assert (a.stack_trace, a.recovery_action) == (None, None)
    assert [f.name for f in dataclasses.fields(fg.ErrorInfo)] == [
        "error_type", "message", "severity", "category", "timestamp", "context", "stack_trace", "recovery_action"]
    assert repr(a).startswith("ErrorInfo(error_type='E', message='m'")
    with pytest.raises(TypeError):
        hash(a)


def test_framework_error_base():
    before = datetime.datetime.now()
    e = fg.FrameworkError("plain")
    assert (str(e), e.args, e.severity, e.category, e.context) == ("plain", ("plain",), Sev.MEDIUM, Cat.UNKNOWN, {})
    assert before <= e.timestamp <= datetime.datetime.now() and e.timestamp.tzinfo is None
    assert fg.FrameworkError("x").context is not fg.FrameworkError("y").context
    given = {"k": 1}
    e = fg.FrameworkError(message="m", severity=Sev.HIGH, category=Cat.MODEL, context=given)
    assert e.context is given and (e.severity, e.category) == (Sev.HIGH, Cat.MODEL)
    empty = {}
    assert fg.FrameworkError("m", context=empty).context is not empty
    assert not hasattr(e, "message")


@pytest.mark.parametrize("cls, args, text, sev, cat", [
    (fg.ModelNotLoadedError, ("m",), "Model 'm' is not loaded or initialized", Sev.HIGH, Cat.MODEL),
    (fg.InvalidDataError, ("bad rows",), "bad rows", Sev.HIGH, Cat.VALIDATION),
    (fg.ConfigurationValidationError, ("lr", 0.5, "float"), "Invalid configuration: lr=0.5 (expected float)",
     Sev.MEDIUM, Cat.CONFIGURATION),
    (fg.ConfigurationValidationError, ("name", "abc", "str"), "Invalid configuration: name=abc (expected str)",
     Sev.MEDIUM, Cat.CONFIGURATION),
    (fg.ConfigurationValidationError, ("x", None, "int"), "Invalid configuration: x=None (expected int)",
     Sev.MEDIUM, Cat.CONFIGURATION),
    (fg.MemoryError, ("load", "2GB"), "Memory error during load: 2GB required", Sev.CRITICAL, Cat.MEMORY),
    (fg.ModelSaveError, ("m", "/p", "disk full"), "Failed to save model 'm' to /p: disk full", Sev.HIGH, Cat.MODEL),
    (fg.ModelLoadError, ("m", "/p", "gone"), "Failed to load model 'm' from /p: gone", Sev.HIGH, Cat.MODEL),
    (fg.TradingError, ("t",), "t", Sev.HIGH, Cat.TRADING),
    (fg.ModelError, ("t",), "t", Sev.HIGH, Cat.MODEL),
    (fg.ConfigurationError, ("t",), "t", Sev.MEDIUM, Cat.CONFIGURATION),
    (fg.ValidationError, ("t",), "t", Sev.MEDIUM, Cat.VALIDATION),
])
def test_subclasses(cls, args, text, sev, cat):
    e = cls(*args)
    assert type(e).__bases__ == (fg.FrameworkError,)
    assert (str(e), e.args, e.severity, e.category, e.context) == (text, (text,), sev, cat, {})
    ctx = {"where": "here"}
    assert cls(*args, context=ctx).context is ctx
    with pytest.raises(TypeError):
        cls(*args, severity=Sev.LOW)  # the class fixes severity and category


def test_invalid_data_info_and_memory_error_name():
    assert fg.InvalidDataError("m").data_info == {}
    info = {"rows": 3}
    assert fg.InvalidDataError("m", data_info=info).data_info is info
    assert not issubclass(fg.MemoryError, builtins.MemoryError)
    with pytest.raises(fg.MemoryError):
        try:
            raise fg.MemoryError("op", "1KB")
        except builtins.MemoryError:  # pragma: no cover - must not catch
            pytest.fail("the interpreter's MemoryError caught the framework's")


def test_fresh_handler(h):
    assert h.get_error_stats() == {"error_counts": {}, "total_errors": 0, "recent_errors": [],
                                   "severity_distribution": {}, "category_distribution": {}}
    assert {c: len(v) for c, v in h.recovery_strategies.items()} == {Cat.MEMORY: 1, Cat.THREAD: 1, Cat.IMPORT: 1}
    assert h.max_error_history == 1000 and h.error_callbacks == []


def named(name, base=Exception):
    return type(name, (base,), {})


@pytest.mark.parametrize("error, sev, cat", [
    (named("FatalThing")("x"), Sev.CRITICAL, Cat.UNKNOWN),
    (named("SevereHighError")("x"), Sev.HIGH, Cat.UNKNOWN),
    (named("ModerateIssue")("x"), Sev.MEDIUM, Cat.UNKNOWN),
    (ValueError("deadlock detected"), Sev.LOW, Cat.THREAD),           # "lock" inside a word
    (ValueError("more information"), Sev.LOW, Cat.VALIDATION),       # "format" inside a word
    (ValueError("import the model"), Sev.LOW, Cat.IMPORT),           # earlier group wins
    (named("ModuleNotFound", ImportError)("x"), Sev.LOW, Cat.IMPORT),
    (ValueError("HTTP down"), Sev.LOW, Cat.NETWORK),                  # the message is lower-cased
    (ValueError("nothing matches"), Sev.LOW, Cat.UNKNOWN),
])
def test_detection(h, error, sev, cat):
    assert h._detect_severity(error) is sev and h._detect_category(error) is cat
    info = h.handle_error(error, "ctx")
    assert (info.severity, info.category) == (sev, cat)


def test_framework_errors_keep_their_own_severity_and_category(h):
    info = h.handle_error(fg.ModelNotLoadedError("m"), "load")
    assert (info.severity, info.category) == (Sev.HIGH, Cat.MODEL)
    info = h.handle_error(fg.TradingError("no words here"), "t")
    assert (info.severity, info.category) == (Sev.HIGH, Cat.TRADING)
    info = h.handle_error(fg.MemoryError("op", "1GB"), "m")
    assert (info.severity, info.category) == (Sev.CRITICAL, Cat.MEMORY)
    # given values still win, and a text category is converted
    info = h.handle_error(fg.ModelError("x"), "c", severity=Sev.LOW, category="network")
    assert (info.severity, info.category) == (Sev.LOW, Cat.NETWORK)
    e = fg.FrameworkError("odd", severity="not a severity", category=42)  # unusable values: detected instead
    info = h.handle_error(e, "c")
    assert (info.severity, info.category) == (Sev.LOW, Cat.UNKNOWN)


@pytest.mark.parametrize("given, expected", [("memory", Cat.MEMORY), ("MEMORY", Cat.UNKNOWN), ("test", Cat.TEST),
                                             (Cat.MODEL, Cat.MODEL)])
def test_given_category(h, given, expected):
    assert h.handle_error(ValueError("import"), "c", category=given).category is expected


def test_record_and_log_lines(h, logs):
    try:
        raise KeyError("missing")
    except KeyError as exc:
        info = h.handle_error(exc, "loading", severity=Sev.HIGH, category=Cat.MODEL)
    assert (info.error_type, info.message, info.context, info.recovery_action) == \
        ("KeyError", "'missing'", {"context": "loading"}, None)
    assert "Traceback" in info.stack_trace and "KeyError: 'missing'" in info.stack_trace
    assert isinstance(info.timestamp, datetime.datetime)
    assert logs("fault_guard", "ERROR") == ["Error in loading: 'missing'"]
    assert logs("fault_guard", "DEBUG") == ["Stack trace: " + info.stack_trace]
    for sev, level in [(Sev.CRITICAL, "CRITICAL"), (Sev.MEDIUM, "WARNING"), (Sev.LOW, "INFO")]:
        h.handle_error(ValueError(sev.value), "c", severity=sev, category=Cat.TEST)
        assert logs("fault_guard", level)[-1] == f"Error in c: {sev.value}"
    assert len(logs("fault_guard", "DEBUG")) == 1  # no trace outside an except block, none below HIGH
    info.context.clear()
    h._log_error(info)
    assert logs("fault_guard", "ERROR")[-1] == "Error in unknown: 'missing'"


def test_strategies_and_callbacks(h, logs):
    order = []
    h.register_recovery_strategy(Cat.TEST, lambda i: order.append(("s1", i.message)))
    h.register_recovery_strategy(Cat.TEST, lambda i: 1 / 0)
    h.register_recovery_strategy(Cat.TEST, lambda i: order.append(("s3", i.message)))
    h.register_error_callback(lambda i: order.append(("c1", i.category)))
    h.register_error_callback(lambda i: (_ for _ in ()).throw(RuntimeError("cb broke")))
    h.register_error_callback(lambda i: order.append(("c3", i.category)))
    info = h.handle_error(ValueError("v"), "c", category=Cat.TEST)
    assert order == [("s1", "v"), ("s3", "v"), ("c1", Cat.TEST), ("c3", Cat.TEST)]
    assert logs("fault_guard", "WARNING") == ["Recovery strategy failed: division by zero",
                                              "Error callback failed: cb broke"]
    assert info is h.error_history[-1]
    order.clear()
    h.clear_error_history()
    h.handle_error(ValueError("w"), "c", category=Cat.NETWORK)  # no strategies; callbacks still run
    assert order == [("c1", Cat.NETWORK), ("c3", Cat.NETWORK)]


def test_repeat_limit(h, logs):
    error = ValueError("same")
    for _ in range(9):
        assert h.handle_error(error, "c").category is Cat.UNKNOWN
    seen = []
    h.register_error_callback(seen.append)
    with pytest.raises(ValueError) as ei:
        h.handle_error(error, "c")
    assert ei.value is error and len(seen) == 1 and len(h.error_history) == 10
    assert logs("fault_guard", "CRITICAL") == ["Too ma ValueError_unknown errors, stopping execution"]
    with pytest.raises(ValueError):
        h.handle_error(error, "c")
    assert h.error_counts == {"ValueError_unknown": 11}
    assert h.handle_error(error, "c", category=Cat.TEST).category is Cat.TEST  # another key
    h.clear_error_history()
    assert logs("fault_guard", "INFO")[-1] == "Error history cleared"
    h.handle_error(error, "c")
    assert h.error_counts == {"ValueError_unknown": 1}


def test_history_bound_and_stats(h):
    for i in range(1001):
        h.handle_error(named(f"E{i % 500}")(str(i)), "c", severity=Sev.MEDIUM if i % 2 else Sev.LOW)
    stats = h.get_error_stats()
    assert stats["total_errors"] == 1000 and sum(stats["error_counts"].values()) == 1001
    assert h.error_history[0].message == "1"
    assert [r.message for r in stats["recent_errors"]] == [str(i) for i in range(991, 1001)]
    assert stats["severity_distribution"] == {"medium": 500, "low": 500}
    assert stats["category_distribution"] == {"unknown": 1000}
    stats["error_counts"].clear()
    assert h.error_counts  # a copy was handed out


def test_default_strategies_reach_the_runtime_services(h, monkeypatch):
    cleaned = []
    monkeypatch.setattr(ram_governor, "_ram_governor",
                        type("M", (), {"force_cleanup": lambda self: cleaned.append("memory")})())
    monkeypatch.setattr(worker_pool, "_worker_pool",
                        type("W", (), {"cleanup_completed_tasks": lambda self: cleaned.append("thread")})())
    h.handle_error(ValueError("x"), "c", category=Cat.MEMORY)
    h.handle_error(ValueError("x"), "c", category=Cat.THREAD)
    assert cleaned == ["memory", "thread"]
    loader = lazy_loader.get_lazy_loader()
    loader.safe_import("json")
    h.handle_error(ValueError("x"), "c", category=Cat.IMPORT)
    assert loader.import_cache == {}


def test_import_strategy_swallows_a_missing_import_manager(h, monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "korvane_ai.utils.lazy_loader", None)  # import now fails
    info = h.handle_error(ImportError("no module"), "c")
    assert info.category is Cat.IMPORT
    assert logs("fault_guard", "WARNING") == []


def test_module_functions(monkeypatch):
    assert fg.get_fault_guard() is fg._fault_guard
    fresh = ErrorHandler()
    monkeypatch.setattr(fg, "_fault_guard", fresh)
    seen = []
    fg.register_error_callback(seen.append)
    fg.register_recovery_strategy(Cat.TEST, lambda i: seen.append("strategy"))
    info = fg.handle_error(ValueError("v"), "ctx", category="test", severity=Sev.HIGH)
    assert seen == ["strategy", info] and (info.category, info.severity) == (Cat.TEST, Sev.HIGH)
    with pytest.raises(TypeError):
        fg.handle_error(ValueError("v"))  # context is required
