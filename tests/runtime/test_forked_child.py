"""The runtime services in a forked child: a manager made by the parent serves
the child with a pool, locks and exit hooks of its own from its first use, its
figures are the child's, and the parent's unfinished tasks are the parent's.

Every scenario runs in a fresh interpreter that forks; a hang fails the test
through the time-out, and the whole process group is killed then."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

PRELUDE = '''
import json, os, sys, threading, time

def fork(work):
    """Runs work() in a forked child, which reports its answer as JSON and exits
    normally (exit hooks run).  Answers a function that waits for the child and
    answers (answer, seconds from the fork to the child's end)."""
    r, w = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            answer = work()
        except BaseException as exc:
            answer = "child failed: %r" % (exc,)
        os.write(w, json.dumps(answer).encode())
        os.close(w)
        sys.exit(0)
    os.close(w)

    def wait():
        with os.fdopen(r) as pipe:
            answer = pipe.read()
        _, status = os.waitpid(pid, 0)
        took = time.monotonic() - start
        assert os.waitstatus_to_exitcode(status) == 0, status
        return json.loads(answer), took
    return wait
'''


def run_lines(code, timeout=120):
    """Runs PRELUDE + code in a new interpreter in a session of its own (the
    environment passed on, so the sanitized stage's preloads reach it); answers
    its lines of output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the script and the children it forked
        out, err = proc.communicate()
        out = None
    if out is None:
        pytest.fail(f"no answer within {timeout} s: a process hung\n{err}")
    assert proc.returncode == 0, err
    return out.splitlines()


def run(code, timeout=120):
    """run_lines, answering the JSON of the last line."""
    return json.loads(run_lines(code, timeout)[-1])


def test_child_runs_its_own_tasks_while_the_parents_workers_are_busy():
    # The parent has run a task (its pool has an idle worker) and then keeps every
    # worker busy; each of 20 children runs 6 tasks of its own and exits.
    answer = run("""
        from korvane_ai.utils.worker_pool import get_worker_pool
        pool = get_worker_pool()
        done = pool.submit_task(lambda: "parent's answer", "done")
        assert pool.get_task_result(done, timeout=30) == "parent's answer"
        gate, started = threading.Event(), threading.Barrier(5)
        busy = [pool.submit_task(lambda: (started.wait(30), gate.wait(60), os.getpid())[2], "busy")
                for _ in range(4)]
        started.wait(30)

        def child():
            ids = [pool.submit_task(lambda i=i: [i * i, os.getpid()], "own%d" % i, 30) for i in range(6)]
            own = [pool.get_task_result(t, timeout=30) for t in ids]
            start = time.monotonic()
            try:
                pool.get_task_result(busy[0], timeout=30)
                inherited = "answered"
            except RuntimeError as exc:
                inherited = str(exc)
            waited = time.monotonic() - start
            return {"own": own == [[i * i, os.getpid()] for i in range(6)], "inherited": inherited,
                    "waited": waited, "done": pool.get_task_result(done, wait=False),
                    "all": sorted(pool.wait_for_all(5)) == sorted(ids + busy + [done]),
                    "stats": pool.get_stats()["status_counts"]}

        runs = [fork(child)() for _ in range(20)]
        gate.set()
        parent = [pool.get_task_result(t, timeout=30) for t in busy]
        again = pool.get_task_result(pool.submit_task(lambda: 7, "after"), timeout=30)
        print(json.dumps({"children": [a for a, _ in runs], "slowest": max(t for _, t in runs),
                          "parent": parent == [os.getpid()] * 4, "again": again, "ppid": os.getpid()}))
    """)
    ppid = answer["ppid"]
    assert answer["parent"] is True and answer["again"] == 7  # the parent is unharmed
    assert answer["slowest"] < 10.0, answer["slowest"]  # the child ends at once, the parent's tasks still running
    for child in answer["children"]:
        assert child["waited"] < 1.0  # the parent's running task: settled in the child, no wait
        del child["waited"]
        assert child == {"own": True, "inherited": f"Task cancelled: Task belongs to the parent process {ppid}",
                         "done": "parent's answer", "all": True,
                         "stats": {"completed": 7, "cancelled": 4}}


def test_first_use_from_several_child_threads_at_once():
    # The process-wide manager and one made before the fork, each warmed in the
    # parent; in each child 8 threads make their first call on both together.
    answer = run("""
        from korvane_ai.utils.worker_pool import ThreadManager, get_worker_pool
        managers = [get_worker_pool(), ThreadManager(2, 30.0)]
        gate = threading.Event()
        for m in managers:  # a task run, then every worker busy
            m.get_task_result(m.submit_task(int, "warm"), timeout=30)
            started = threading.Barrier(m.max_workers + 1)
            for _ in range(m.max_workers):
                m.submit_task(lambda: (started.wait(30), gate.wait(60)), "busy")
            started.wait(30)
        inherited = [(id(m._lock), id(m.executor), id(m._settled)) for m in managers]

        def child():
            go = threading.Barrier(8)
            answers = []

            def first_call(k):
                go.wait(30)
                m = managers[k % 2]
                answers.append(m.get_task_result(m.submit_task(lambda: k, "t%d" % k, 10), timeout=30) == k)

            threads = [threading.Thread(target=first_call, args=(k,)) for k in range(8)]
            for t in threads: t.start()
            for t in threads: t.join(60)
            fresh = [(id(m._lock), id(m.executor), id(m._settled)) for m in managers]
            return {"answers": answers, "fresh": all(not set(f) & set(i) for f, i in zip(fresh, inherited))}

        runs = [fork(child)() for _ in range(10)]
        gate.set()
        print(json.dumps([a for a, _ in runs]))
    """)
    assert answer == [{"answers": [True] * 8, "fresh": True}] * 10


def test_the_pool_read_directly_in_a_child_is_the_childs():
    answer = run("""
        from concurrent.futures import ThreadPoolExecutor
        from korvane_ai.utils import worker_pool
        from korvane_ai.utils.worker_pool import ThreadManager
        managers = [worker_pool._worker_pool, ThreadManager(2)]
        for m in managers:  # a task run: the pool has an idle worker
            m.get_task_result(m.submit_task(int, "warm"), timeout=30)
        inherited = [m.executor for m in managers]
        spare = ThreadManager(1)

        def child():
            # before any method call: the attribute itself is this process's pool
            ran = [m.executor.submit(os.getpid).result(timeout=5) == os.getpid() for m in managers]
            mine = ThreadPoolExecutor(1)
            spare.executor = mine  # set before the child's first call: it stays
            got = spare.get_task_result(spare.submit_task(os.getpid, "own"), timeout=30)
            return {"ran": ran, "fresh": [m.executor is not i for m, i in zip(managers, inherited)],
                    "kept": spare.executor is mine and got == os.getpid() and len(mine._threads) == 1}

        answer, _ = fork(child)()
        m, mine = managers[1], ThreadPoolExecutor(1)
        m.executor = mine  # the parent reads back what it set, and runs its tasks on it
        got = m.get_task_result(m.submit_task(os.getpid, "set"), timeout=30)
        print(json.dumps({"child": answer, "parent": [m.executor is mine, vars(m)["executor"] is mine,
                                                      got == os.getpid(), len(mine._threads)]}))
    """, timeout=60)
    assert answer == {"child": {"ran": [True, True], "fresh": [True, True], "kept": True},
                      "parent": [True, True, True, 1]}


def test_each_child_shuts_its_own_managers_down_once_at_exit():
    lines = run_lines("""
        import logging
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(process)d %(message)s")
        from korvane_ai.utils.worker_pool import ThreadManager, get_worker_pool
        made, closed = ThreadManager(1), ThreadManager(1)
        closed.shutdown()  # before the fork: it stays shut down in the child

        def child():
            print("child", os.getpid(), flush=True)
            threads = [threading.Thread(target=m.get_stats) for m in (get_worker_pool(), made) for _ in range(4)]
            for t in threads: t.start()
            for t in threads: t.join(30)
            try:
                closed.submit_task(int, "refused")
                return "accepted"
            except RuntimeError as exc:
                return [str(exc), closed.get_stats()["shutdown"]]

        print("answer", json.dumps(fork(child)()[0]), flush=True)
    """)
    child = [line.split()[1] for line in lines if line.startswith("child ")][0]
    in_child = [line.split(" ", 1)[1] for line in lines if line.startswith(child + " ")]
    assert [json.loads(line[7:]) for line in lines if line.startswith("answer ")] == \
        [["ThreadManager is shutdown", True]]
    # the process-wide manager and `made` are shut down once each there, by hooks of the child's own
    assert in_child.count("Shutting down ThreadManager...") == 2
    assert in_child.count("ThreadManager shutdown complete") == 2


def test_tasks_in_children_started_by_multiprocessing_fork():
    answer = run("""
        import multiprocessing
        from korvane_ai.utils.worker_pool import get_task_result, get_worker_pool, submit_task
        gate = threading.Event()
        pool = get_worker_pool()
        pool.get_task_result(pool.submit_task(int, "warm"), timeout=30)
        for _ in range(4):
            pool.submit_task(gate.wait, "busy", None, 60)

        def square(x):
            return get_task_result(submit_task(pow, "sq", 10, x, 2), timeout=30)

        with multiprocessing.get_context("fork").Pool(3) as workers:
            squares = workers.map_async(square, range(12)).get(60)
        gate.set()
        print(json.dumps(squares))
    """)
    assert answer == [x * x for x in range(12)]


def test_memory_figures_in_a_child_are_the_childs():
    answer = run("""
        import psutil
        from korvane_ai.utils.ram_governor import MemoryManager, get_ram_governor
        made, elsewhere = MemoryManager(), MemoryManager()
        elsewhere.process = psutil.Process(1)  # pointed at another process: it stays so
        made.add_to_cache("k", "parent's value")
        parent_mb = get_ram_governor().check_memory_usage()["rss_mb"]

        def child():
            grown = bytearray(400 * 1024 * 1024)
            grown[::4096] = b"x" * len(grown[::4096])  # touched, so resident
            figures = [m.check_memory_usage()["rss_mb"] for m in (get_ram_governor(), made)]
            stats = made.get_memory_stats()["memory_usage"]["rss_mb"]
            return {"pids": [m.process.pid for m in (get_ram_governor(), made, elsewhere)],
                    "grown": [mb - parent_mb for mb in figures + [stats]],
                    "cache": made.get_from_cache("k"), "me": os.getpid()}

        answer, _ = fork(child)()
        print(json.dumps(dict(answer, parent=[get_ram_governor().process.pid, made.process.pid, os.getpid()])))
    """)
    me = answer["me"]
    assert answer["pids"] == [me, me, 1]
    assert all(mb > 300 for mb in answer["grown"]), answer["grown"]
    assert answer["cache"] == "parent's value"  # the child's copy of what was there
    assert answer["parent"][0] == answer["parent"][1] == answer["parent"][2] != me


# What a parent thread holds while the parent forks, and the child's call that takes it.
HELD = {
    "thread manager": ("get_worker_pool()._lock", "get_worker_pool().get_stats()['shutdown'] is False"),
    "memory manager": ("get_ram_governor()._lock", "get_ram_governor().add_to_buffer('b', 1) or True"),
    "error handler": ("get_fault_guard()._lock",
                      "get_fault_guard().handle_error(ValueError('x'), 'child').message == 'x'"),
    "storage manager": ("persistence_hub._hub_lock", "persistence_hub.get_persistence_hub() is not None"),
}


@pytest.mark.parametrize("service", HELD)
def test_a_lock_held_by_a_parent_thread_at_the_fork(service, tmp_path):
    lock, call = HELD[service]
    answer = run(f"""
        os.environ["LOCAL_MODEL_PATH"] = {str(tmp_path)!r}
        from korvane_ai.utils import persistence_hub
        from korvane_ai.utils.fault_guard import get_fault_guard
        from korvane_ai.utils.ram_governor import get_ram_governor
        from korvane_ai.utils.worker_pool import get_worker_pool
        held, release = threading.Event(), threading.Event()

        def holder():
            with {lock}:
                held.set()
                release.wait(60)

        threading.Thread(target=holder).start()
        held.wait(30)
        answer, _ = fork(lambda: {call})()
        release.set()
        print(json.dumps([answer, {call}]))  # and the parent's own lock still serves it
    """, timeout=60)
    assert answer == [True, True]
