"""Values the native modules make at their first use, reached by many threads at
once: no thread may wait for one while holding the interpreter lock."""
import os
import subprocess
import sys
import textwrap


def run_fresh(code, timeout=60, **env):
    """Runs code in a fresh interpreter (nothing made yet); answers its output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, **env),
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_first_failed_saves_in_eight_threads(refused_port):
    # every save fails (the connection is refused) and logs through the record base's logger
    out = run_fresh("""
        import threading
        from korvane_ai.model.symbol_model import SymbolModel
        b = threading.Barrier(8)
        answers = []
        def w():
            b.wait()
            for _ in range(3): answers.append(SymbolModel(symbol="x", name="y").save())
        ts = [threading.Thread(target=w, daemon=True) for _ in range(8)]; [t.start() for t in ts]
        for t in ts: t.join(20)
        print(len(answers), set(answers))
        print("done")
    """, KORVANE_AI_ENABLE_DB="true", POSTGRES_HOST="127.0.0.1", POSTGRES_PORT=str(refused_port))
    assert out.splitlines() == ["24 {False}", "done"]
