"""The monitor's files (state, report, charts) after kills and on a full disk: always
the old or the new file, and the staging of dead writers cleared by the next write."""
import os
import subprocess
import sys
import textwrap

import pytest

SETUP = """
import datetime as dt, os, random, resource, signal, sys, time
import matplotlib.image
from korvane_ai.utils.results_tracker import PerformanceMonitor

def monitor():
    m = PerformanceMonitor()
    for i in range(60):
        m.update_balance(10000 + 300 * ((i * 7) % 11) - 100 * i, dt.datetime(2024, 1, 1) + dt.timedelta(days=i))
        m.add_trade({"pnl": (i % 5) - 2.0, "timestamp": dt.datetime(2024, 1 + i % 3, 1)})
    return m

def whole_report(path):
    text = open(path).read()
    lines = text.split("\\n")
    return len(lines) == 40 and lines[1] == "Korvane-AI Performance Report" and lines[38].startswith("Win Rate: ")

def readable_png(path):
    return matplotlib.image.imread(path).ndim == 3

def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))
"""


def run(code, timeout=240):
    """Runs `code` after SETUP in a fresh interpreter; a hang fails the test."""
    proc = subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(code)], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_kills_during_report_and_chart_writes_leave_whole_files(tmp_path):
    # One interpreter forks the writers, so each kill costs no start-up.
    out = run(f"""
        folder = {str(tmp_path)!r}
        report, chart = os.path.join(folder, "report.txt"), os.path.join(folder, "equity.png")
        m = monitor()
        m.generate_report(report)
        m.plot_equity_curve(chart)
        rng = random.Random(7)
        bad = []
        for k in range(20):
            pid = os.fork()
            if pid == 0:
                while True:
                    m.generate_report(report)
                    m.plot_equity_curve(chart)
            time.sleep(rng.uniform(0.05, 0.7))
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            if not whole_report(report):
                bad.append(("report", k))
            try:
                readable_png(chart)
            except Exception as e:
                bad.append(("chart", k, repr(e)))
        print("bad", bad)
        m.generate_report(report)
        m.plot_equity_curve(chart)
        print("left", leftovers(folder))
    """)
    assert "bad []" in out and "left []" in out, out


@pytest.mark.parametrize("write, check", [
    ("m.generate_report(path)", "whole_report(path)"),
    ("m.plot_equity_curve(path)", "readable_png(path)"),
    ("m.save_data(path)", "PerformanceMonitor().load_data(path) is None"),
])
def test_a_write_cut_by_a_full_disk_or_a_kill_keeps_the_previous_file(tmp_path, write, check):
    name = "out.png" if "plot" in write else "out.txt"
    # The file size limit stands for a full disk; with SIGXFSZ at its default the
    # writer is killed in mid-write instead.
    out = run(f"""
        path = os.path.join({str(tmp_path)!r}, {name!r})
        m = monitor()
        {write}
        before = open(path, "rb").read()
        os.chmod(path, 0o640)
        pid = os.fork()
        if pid == 0:
            resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            try:
                {write}
                os._exit(3)
            except OSError as e:
                os._exit(0 if "File too large" in str(e) else 4)
        print("full disk", os.waitpid(pid, 0)[1] >> 8)
        print("kept", open(path, "rb").read() == before)
        pid = os.fork()
        if pid == 0:
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            {write}
            os._exit(3)
        print("killed by", os.waitpid(pid, 0)[1] & 0x7f)
        print("kept", open(path, "rb").read() == before, {check})
        print("staging", len(leftovers(os.path.dirname(path))))
        {write}
        print("left", leftovers(os.path.dirname(path)), oct(os.stat(path).st_mode & 0o777))
    """)
    assert out.splitlines() == ["full disk 0", "kept True", f"killed by {25}", "kept True True", "staging 1",
                                "left [] 0o640"], out


def test_a_live_writers_staging_is_left_alone(tmp_path):
    # A writer held in mid-save (its savefig waits) keeps its staging file while
    # other writes into the same folder come and go.
    out = run(f"""
        import matplotlib.figure
        folder = {str(tmp_path)!r}
        m = monitor()
        r, w = os.pipe()
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            real = matplotlib.figure.Figure.savefig
            def held(fig, out, **kw):
                os.write(w, b"x")
                os.read(go_r, 1)
                real(fig, out, **kw)
            matplotlib.figure.Figure.savefig = held
            m.plot_equity_curve(os.path.join(folder, "live.png"))
            os._exit(0)
        os.read(r, 1)
        live = leftovers(folder)
        m.save_data(os.path.join(folder, "state.json"))
        m.generate_report(os.path.join(folder, "report.txt"))
        print("kept", leftovers(folder) == live and len(live) == 1)
        os.write(go_w, b"x")
        print("exit", os.waitpid(pid, 0)[1])
        print("left", leftovers(folder), readable_png(os.path.join(folder, "live.png")))
    """)
    assert out.splitlines() == ["kept True", "exit 0", "left [] True"], out


def test_charts_without_a_suffix_get_the_default_format(tmp_path):
    out = run(f"""
        m = monitor()
        m.plot_equity_curve(os.path.join({str(tmp_path)!r}, "chart"))
        m.plot_equity_curve(os.path.join({str(tmp_path)!r}, "equity.PDF"))
        print(sorted(os.listdir({str(tmp_path)!r})))
        print(open(os.path.join({str(tmp_path)!r}, "equity.PDF"), "rb").read(5))
    """)
    assert out.splitlines() == ["['chart.png', 'equity.PDF']", "b'%PDF-'"], out
