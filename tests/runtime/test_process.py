"""What happens at import and at process exit, checked in fresh interpreters."""
import os
import subprocess
import sys
import textwrap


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
