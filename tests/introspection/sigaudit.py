"""Walks every public callable of the package's modules and reports what tools
cannot read: no inspect.signature, pybind11's placeholder parameter names,
variadic parameters the interface does not have, and pybind11's internal
names in help() output.

    python sigaudit.py            # problems, then the counts
    python sigaudit.py --json     # {"checked": n, "unsigned": n, "problems": [...]}

Runs in its own process: importing every module applies the import-time
patches, which a test process should not inherit.
"""
import importlib
import inspect
import json
import pkgutil
import pydoc
import re
import sys

# Variadic parameters that the interfaces declare (name -> the parameters).
VARIADIC = {
    # the facade hands further keywords on to its members, the data sources and the simulation
    "korvane_ai.conductor.KorvaneAIFramework.predict": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework._predict_batch": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework._predict_with_model": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework._decide": {"kwargs"},  # the decision picker's keywords
    "korvane_ai.conductor.KorvaneAIFramework.train": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework._train_single_model": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.fine_tune": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.backtest": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.evaluate": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.load_data": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.load_yfinance_data": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.load_csv_data": {"kwargs"},
    "korvane_ai.conductor.KorvaneAIFramework.load_variable_data": {"kwargs"},
    "korvane_ai.modules.booster_head.XGBoostModule.train": {"kwargs"},
    "korvane_ai.modules.feed_hub.DataSourceManager.load_data": {"kwargs"},
    "korvane_ai.modules.feed_hub.DataSourceManager._load_yfinance_data": {"kwargs"},
    "korvane_ai.modules.feed_hub.DataSourceManager._load_csv_data": {"kwargs"},
    "korvane_ai.modules.feed_hub.DataSourceManager._load_variable_data": {"kwargs"},
    "korvane_ai.modules.feed_hub.DataSourceManager._load_metatrader5_data": {"kwargs"},
    "korvane_ai.modules.hook_dispatcher.CallbackManager.trigger_callbacks": {"kwargs"},
    "korvane_ai.modules.monitoring.MonitoringModule.log_step": {"fields"},  # any step figures
    "korvane_ai.utils.backend_contract.StorageConfig": {"kwargs"},
    "korvane_ai.utils.backend_contract.StorageConfig.__init__": {"kwargs"},
    "korvane_ai.utils.fault_guard.handle_error": {"kwargs"},
    "korvane_ai.utils.service_locator.DependencyContainer.resolve_dependencies": {"kwargs"},
    "korvane_ai.utils.service_locator.register_service": {"kwargs"},
    "korvane_ai.utils.worker_pool.ThreadManager.submit_task": {"args", "kwargs"},
    "korvane_ai.utils.worker_pool.ThreadManager._execute_task": {"args", "kwargs"},
    "korvane_ai.utils.worker_pool.submit_task": {"args", "kwargs"},
    # overrides of top-level settings and sections; a bare call gives the defaults
    "korvane_ai.config.KorvaneAIConfig": {"kwargs"},
    "korvane_ai.config.KorvaneAIConfig.__init__": {"kwargs"},
    # records are made from keyword fields, and created and updated the same way
    "korvane_ai.model.base_model.BaseModel.create": {"kwargs"},
    "korvane_ai.model.base_model.BaseModel.update": {"kwargs"},
}
RECORD_BASE = "korvane_ai.model.base_model.BaseModel"

PLACEHOLDER = re.compile(r"^arg\d+$")
INTERNAL = ("pybind11_builtins", "pybind11_detail")


def modules():
    import korvane_ai

    names = []
    for info in pkgutil.walk_packages(korvane_ai.__path__, "korvane_ai."):
        if not info.ispkg:
            names.append(info.name)
    return sorted(names)


def own_members(cls):
    """Callables a class defines itself: public ones, __init__ and _hooks
    (not enum's _sunder_ names)."""
    for name, raw in vars(cls).items():
        if name.startswith("__") and name != "__init__":
            continue
        if len(name) > 2 and name[0] == name[-1] == "_" and name[1] != "_":
            continue
        if isinstance(raw, property):
            continue
        value = getattr(cls, name, None)
        if callable(value) and not inspect.isclass(value):
            yield name, value


def defined_here(value, module):
    return getattr(value, "__module__", None) == module.__name__


def is_record(obj):
    return inspect.isclass(obj) and any(
        "%s.%s" % (c.__module__, c.__qualname__) == RECORD_BASE for c in obj.__mro__)


def builtin_exception(obj):
    """An exception class that keeps BaseException's constructor: as for a
    class statement, inspect finds no signature for it."""
    if not (inspect.isclass(obj) and issubclass(obj, BaseException)):
        return False
    makers = [c for c in obj.__mro__ if "__init__" in vars(c) or "__new__" in vars(c)]
    return makers[0].__module__ == "builtins"


def check(qualname, obj, problems, owner=None):
    if builtin_exception(obj):
        return True
    try:
        sig = inspect.signature(obj)
    except (ValueError, TypeError) as exc:
        problems.append((qualname, "no signature: %s" % exc))
        return False
    allowed = set(VARIADIC.get(qualname, ()))
    if is_record(obj) or (is_record(owner) and qualname.endswith(".__init__")):
        allowed.add("fields")
    for p in sig.parameters.values():
        if PLACEHOLDER.match(p.name):
            problems.append((qualname, "placeholder parameter %s" % p.name))
        elif p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) and p.name not in allowed:
            problems.append((qualname, "variadic parameter %s%s" % ("*" if p.kind == p.VAR_POSITIONAL else "**", p.name)))
    return True


def audit():
    problems, checked, unsigned = [], 0, 0
    for modname in modules():
        try:
            module = importlib.import_module(modname)
        except Exception as exc:  # a module that cannot load is a problem too
            problems.append((modname, "import failed: %r" % exc))
            continue
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        for marker in INTERNAL:
            if marker in text:
                problems.append((modname, "help() shows " + marker))
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or not defined_here(value, module):
                continue
            targets = []
            if inspect.isclass(value):
                targets.append((modname + "." + name, value, None))
                for mname, member in own_members(value):
                    targets.append((modname + "." + name + "." + mname, member, value))
            elif callable(value):
                targets.append((modname + "." + name, value, None))
            for qualname, obj, owner in targets:
                checked += 1
                if not check(qualname, obj, problems, owner):
                    unsigned += 1
    return {"checked": checked, "unsigned": unsigned, "problems": problems}


if __name__ == "__main__":
    result = audit()
    if "--json" in sys.argv:
        json.dump(result, sys.stdout)
    else:
        for qualname, what in result["problems"]:
            print("%s: %s" % (qualname, what))
        print("checked %d callables, %d without a signature, %d problems"
              % (result["checked"], result["unsigned"], len(result["problems"])))
