"""What happens at import, at process exit and on input that once took the
process down, checked in fresh interpreters."""
import os
import subprocess
import sys
import textwrap

import pytest


def run(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_every_manager_registers_its_exit_hook():
    lines = run("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
        from korvane_ai.utils.worker_pool import ThreadManager, get_worker_pool
        from korvane_ai.utils.ram_governor import MemoryManager
        extra = ThreadManager()
        print(extra.get_task_result(extra.submit_task(lambda: 42, "t")))
        MemoryManager().add_to_buffer("b", 1)
        get_worker_pool().shutdown()  # the exit hook then returns at once
        print("end of script")
    """)
    tail = lines[lines.index("end of script") + 1:]
    assert lines[0] == "42"
    assert tail.count("ThreadManager shutdown complete") == 1  # the process-wide one already shut down
    assert tail.count("Shutting down ThreadManager...") == 1
    assert tail.count("All memory resources cleaned up") == 2  # the extra manager and the process-wide one


def test_a_forked_child_leaves_its_parents_exit_hooks_alone():
    lines = run("""
        import logging, os, sys, threading, time
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(process)d %(message)s")
        from korvane_ai.utils.worker_pool import get_worker_pool
        from korvane_ai.utils.ram_governor import MemoryManager
        MemoryManager().add_to_buffer("b", 1)
        release = threading.Event()
        get_worker_pool().submit_task(release.wait, "held")  # still running when the child ends
        start = time.monotonic()
        child = os.fork()
        if child == 0:
            sys.exit(0)  # a normal exit: the exit hooks it inherited are called
        os.waitpid(child, 0)
        print("child", child, "ended after", round(time.monotonic() - start))
        release.set()
    """)
    child, took = [line.split()[1::3] for line in lines if line.startswith("child ")][0]
    assert took == "0"  # not waiting for the parent's task
    assert not [line for line in lines if line.startswith(child + " ")]  # nothing shut down nor cleaned there
    parent = [line.split(" ", 1)[1] for line in lines if not line.startswith(("child ", child + " "))]
    assert {"ThreadManager shutdown complete", "All memory resources cleaned up"} <= set(parent)


def test_imports_and_logger_fallback():
    lines = run("""
        import sys
        import korvane_ai.utils.fault_guard as fg
        import korvane_ai.utils.logger as package_logger
        print(sorted(m.rsplit(".", 1)[1] for m in sys.modules if m.startswith("korvane_ai.utils.")))
        print(fg.get_logger is package_logger.get_logger)
    """)
    assert lines == ["['fault_guard', 'logger', 'ram_governor', 'worker_pool']", "True"]
    lines = run("""
        import logging, sys
        sys.modules["korvane_ai.utils.logger"] = None  # the package's logger module is missing
        from korvane_ai.utils import fault_guard, lazy_loader, service_locator
        for mod in (fault_guard, lazy_loader, service_locator, sys.modules["korvane_ai.utils.worker_pool"]):
            print(mod.get_logger("x") is logging.getLogger("x"))
        print(fault_guard.get_fault_guard().logger.name, lazy_loader.get_lazy_loader().logger.name)
    """)
    assert lines == ["True"] * 4 + ["korvane_ai.utils.fault_guard korvane_ai.utils.lazy_loader"]


# Keeps the interpreter finalising for a while, so a native wait on another
# thread that wakes meanwhile would run without the interpreter.
SLOW_EXIT = """
class SlowExit:
    def __del__(self):
        time.sleep(0.6)
slow_exit = SlowExit()
"""


@pytest.mark.parametrize("body", [
    # a shutdown whose wait ran out leaves the tasks' monitors running at exit
    """
    m = ThreadManager(64, 100.0)
    for i in range(64):
        m.submit_task(time.sleep, "s%d" % i, None, 0.3)
    m.shutdown(wait=True, timeout=0.01)
    """,
    # a monitor whose time-out falls in the interpreter's finalisation
    """
    m = ThreadManager(1, 100.0)
    threading.Thread(target=m._monitor_task, args=("x", concurrent.futures.Future(), 0.3), daemon=True).start()
    """,
    # a daemon thread waiting for a record that nothing settles
    """
    m = ThreadManager(1, 100.0)
    m.active_threads["ghost"] = ThreadInfo("ghost", "g", ThreadStatus.RUNNING, 0.0)
    m._shutdown = True
    threading.Thread(target=m.wait_for_all, daemon=True).start()
    threading.Thread(target=m.get_task_result, args=("ghost",), daemon=True).start()
    """,
], ids=["shutdown-ran-out", "monitor", "waiters"])
def test_worker_pool_threads_end_before_interpreter_exit(body):
    run("import concurrent.futures, threading, time\n"
        "from korvane_ai.utils.worker_pool import ThreadManager, ThreadInfo, ThreadStatus\n"
        + SLOW_EXIT + textwrap.dedent(body) + "time.sleep(0.1)\n")


@pytest.mark.parametrize("trigger", [
    "m.add_to_buffer('b', 99, max_age=100)",  # the trim of an overflowing buffer
    "m.cleanup_expired_cache()",
    "m.get_memory_stats()",
])
def test_memory_manager_survives_callbacks_that_empty_its_maps(trigger):
    lines = run("""
        from korvane_ai.utils.ram_governor import MemoryManager
        m = MemoryManager(max_buffer_size=4)

        class Emptying(float):  # its comparisons empty every map of the manager
            def __rsub__(self, other):
                m.buffers["b"].clear()
                m.cache.clear()
                return 0.0
            def __gt__(self, other):
                m.cache.clear()
                return True

        class Sized(list):
            def __len__(self):
                m.buffers.clear()
                return 1

        for i in range(4):
            m.add_to_buffer("b", i, max_age=100)
            m.add_to_cache(i, "v", ttl=Emptying(1.0))
        for e in m.buffers["b"]:
            e["timestamp"] = Emptying(e["timestamp"])
        m.buffers["s"] = Sized()
        %s
        print(sorted(m.buffers), len(m.cache))
    """ % trigger)
    assert len(lines) == 1
