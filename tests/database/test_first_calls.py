"""First database calls made by many threads of a fresh process at once.

importlib locks a submodule before it imports the parent, so a thread importing
psycopg2.extensions while another runs psycopg2's own body (which imports it)
can end in _DeadlockError or a half-made psycopg2 without `connect`.  The
modules that reach the database import the driver when they are imported, so
no first call imports anything."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

DRIVER = ["psycopg2", "psycopg2.extensions", "psycopg2.extras", "psycopg2.sql", "psycopg2.pool"]


def run_fresh(code, env=None, timeout=90):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, **(env or {})),
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip().splitlines()


@pytest.mark.parametrize("module", ["korvane_ai.model.symbol_model", "korvane_ai.database.connection"])
def test_the_driver_is_imported_with_the_module(module):
    out = run_fresh(f"""
        import sys
        import {module}
        print(sorted(m for m in {DRIVER!r} if m not in sys.modules))
    """)
    assert out == ["[]"]


# The import of the driver's modules is made slow (as on a loaded machine or a
# cold disk) so that any first call that still imports one races the others.
FIRST_CALLS = """
    import importlib.abc, importlib.machinery, sys, threading, time, uuid

    class SlowLoader(importlib.abc.Loader):
        def __init__(self, real):
            self.real = real
        def create_module(self, spec):
            return self.real.create_module(spec)
        def exec_module(self, module):
            time.sleep(0.05)
            self.real.exec_module(module)

    class Slow(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if not name.startswith("psycopg2"):
                return None
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            if spec is not None and spec.loader is not None:
                spec.loader = SlowLoader(spec.loader)
            return spec

    sys.meta_path.insert(0, Slow())
    from korvane_ai.controller.quotes_service import MarketDataController
    from korvane_ai.database.connection import DatabaseConnection
    from korvane_ai.model.symbol_model import SymbolModel
    from korvane_ai.model.timeframe_model import TimeframeModel

    gate = threading.Barrier(16)
    bad = []

    def first_call(i):
        gate.wait()
        time.sleep((i % 4) * 0.01)
        try:
            kind = i % 5
            if kind == 0:
                got = SymbolModel(symbol="f" + uuid.uuid4().hex[:12], name="first").save()
                ok = got is True
            elif kind == 1:
                got = TimeframeModel.raw_query("SELECT %s::int AS n", (i,))
                ok = got == [{"n": i}]
            elif kind == 2:
                got = SymbolModel.find(uuid.uuid4())
                ok = got is None
            elif kind == 3:
                got = DatabaseConnection().execute_query("SELECT %s::int AS n", (i,))
                ok = got == [{"n": i}]
            else:
                got = MarketDataController().get_available_symbols()
                ok = got.status_code == 200
            if not ok:
                bad.append(f"{i}: {got!r}"[:200])
        except BaseException as exc:
            bad.append(f"{i}: {type(exc).__name__}: {exc}"[:200])

    threads = [threading.Thread(target=first_call, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print(bad)
"""


def test_first_calls_from_sixteen_threads_in_fresh_processes(pg_env):
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_fresh(FIRST_CALLS, pg_env), range(12)))
    failed = [out for out in runs if out != ["[]"]]
    assert not failed, failed
