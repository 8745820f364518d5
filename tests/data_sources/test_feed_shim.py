"""The yfinance availability shim, each case in a fresh interpreter (it imports once)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent(
    """
    import json, logging, sys, warnings
    SETUP
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            from korvane_ai.utils import feed_shim
        except Exception as e:
            print(json.dumps({"import_error": f"{type(e).__name__}: {e}"}))
            sys.exit(0)
    shim_warnings = [str(w.message) for w in caught if w.category is UserWarning
                     and ("yfinance" in str(w.message) or "multitasking" in str(w.message))]
    from korvane_ai.modules import feed_hub
    out = {
        "warnings": shim_warnings,
        "available": [feed_shim.is_yfinance_available(), feed_shim.is_yfinance_available()],
        "same_module": feed_shim.get_yfinance() is sys.modules.get("yfinance"),
        "is_none": feed_shim.get_yfinance() is None,
        "hub_yf_same": feed_hub.yf is feed_shim.get_yfinance(),
        "pool_config": hasattr(feed_shim, "PoolConfig"),
        "yf_file": getattr(feed_shim.get_yfinance(), "__file__", None),
    }
    records = []
    logging.getLogger("korvane_ai.modules.feed_hub").addHandler(
        type("H", (logging.Handler,), {"emit": lambda self, r: records.append(r.getMessage())})())
    logging.getLogger("korvane_ai.modules.feed_hub").setLevel(logging.INFO)
    m = feed_hub.DataSourceManager()
    try:
        df = m.load_data("yfinance", symbols="AAPL", period="5d")
        out["columns"] = list(df.columns)
    except Exception as e:
        out["load_error"] = f"{type(e).__name__}: {e}"
    out["logs"] = records[1:]
    out["cache_size"] = m.get_cache_info()["cache_size"]
    print(json.dumps(out))
    """
)


def probe(setup, stand_in_dir=None):
    env = dict(os.environ)
    path = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if stand_in_dir is not None:
        path.insert(0, str(stand_in_dir))
    env["PYTHONPATH"] = os.pathsep.join(path)
    code = PROBE.replace("SETUP", setup)
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def test_present_yfinance_is_the_interpreters_module_and_feeds_the_manager(stand_in_dir):
    out = probe("", stand_in_dir)
    assert out["warnings"] == []
    assert out["available"] == [True, True]
    assert out["same_module"] and out["hub_yf_same"] and not out["is_none"]
    assert out["yf_file"].startswith(str(stand_in_dir))
    assert not out["pool_config"]  # no multitasking patch on 3.9+
    assert out["columns"] == ["close", "high", "low", "open", "volume"]
    assert out["cache_size"] == 1


def test_absent_yfinance_warns_once_and_refuses_downloads():
    out = probe("sys.modules['yfinance'] = None")
    assert out["warnings"] == ["yfinance not available. Install with: pip install 'yfinance>=0.2.18,<0.2.60'"]
    assert out["available"] == [False, False]
    assert out["is_none"] and out["hub_yf_same"]
    assert out["load_error"] == (
        "ImportError: yfinance is not available. Install with: pip install "
        "'yfinance>=0.2.18,<0.2.60' for Python 3.8 compatibility"
    )
    assert out["logs"] == []  # refused before anything is logged
    assert out["cache_size"] == 0


def test_yfinance_failing_otherwise_fails_the_shim_import(stand_in_dir):
    (stand_in_dir / "yfinance.py").write_text("raise RuntimeError('broken install')\n")
    out = probe("", stand_in_dir)
    assert out == {"import_error": "RuntimeError: broken install"}
