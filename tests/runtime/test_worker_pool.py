"""Thread manager with real worker threads: submission, results, time-outs,
cancellation, waiting, clean-up, statistics and shutdown."""
import logging
import threading
import time

import pytest

from korvane_ai.utils import worker_pool
from korvane_ai.utils.worker_pool import ThreadInfo, ThreadManager, ThreadStatus

WAIT = 10.0  # upper bound of every wait in this file; tests normally finish far sooner


def blocker(gate, started=None, result="done"):
    """A task that signals it has started, then waits for the gate."""
    def run():
        if started is not None:
            started.set()
        assert gate.wait(WAIT)
        return result
    return run


def submit_running(m, gate, name, *timeout):
    """Submit a blocker task; its id once the task has started."""
    started = threading.Event()
    tid = m.submit_task(blocker(gate, started), name, *timeout)
    assert started.wait(WAIT)
    return tid


def test_fresh_manager_and_types(make_manager):
    m = make_manager()
    assert (m.max_workers, m.default_timeout, m.active_threads, m.completed_threads, m._shutdown) == \
        (4, 300.0, {}, {}, False)
    assert type(m.default_timeout) is float and type(ThreadManager(2, 5).default_timeout) is float
    assert m.get_stats() == {"active_tasks": 0, "completed_tasks": 0, "max_workers": 4,
                             "status_counts": {}, "shutdown": False}
    assert [s.value for s in ThreadStatus] == ["idle", "running", "completed", "failed", "cancelled"]
    rec = ThreadInfo("t_1", "t", ThreadStatus.IDLE, 1.0)
    assert (rec.end_time, rec.result, rec.error, rec.timeout) == (None, None, None, None)


def test_id_record_and_resolved_timeout(make_manager, clock):
    clock.now = 12.3456
    m = make_manager()
    tid = m.submit_task(lambda: 1, "train")
    assert tid == "train_12345"
    assert m.get_task_result(tid) == 1
    rec = m.get_task_status(tid)
    assert (rec.name, rec.timeout, rec.start_time, rec.status) == ("train", 300.0, 12.3456, ThreadStatus.COMPLETED)
    clock.now = 20.0
    assert m.get_task_status(m.submit_task(lambda: 1, "z", 0)).timeout == 300.0
    assert m.get_task_status(m.submit_task(lambda: 1, "z2", 2)).timeout == 2.0


def test_same_name_same_millisecond_keeps_every_record(make_manager, clock, gate):
    # the clock stands still, so every submission falls in one millisecond
    m = make_manager(max_workers=4)
    ids = [m.submit_task(lambda i=i: i * 10, "dup") for i in range(5)]
    assert len(set(ids)) == 5 and ids[0] == "dup_%d" % int(clock.now * 1000)
    assert [m.get_task_result(t, timeout=WAIT) for t in ids] == [0, 10, 20, 30, 40]
    assert all(m.get_task_status(t).thread_id == t for t in ids)


def test_arguments_reach_the_call_unchanged(make_manager):
    m = make_manager()
    seen = []

    def f(*args, **kwargs):
        seen.append((args, kwargs))

    tid = m.submit_task(f, "args", None, 1, [2], task="x", timeout_arg=3)
    assert m.get_task_result(tid, timeout=WAIT) is None  # a call returning None completes with None
    assert seen == [((1, [2]), {"task": "x", "timeout_arg": 3})]
    assert worker_pool.get_task_result(worker_pool.submit_task(divmod, "mod", None, 7, 2)) == (3, 1)


@pytest.mark.parametrize("text", ["boom", ""])
def test_failure_is_filed_and_reported(make_manager, logs, text):
    m = make_manager()

    def fail():
        raise ValueError(text)

    tid = m.submit_task(fail, "f")
    with pytest.raises(RuntimeError) as ei:
        m.get_task_result(tid, timeout=WAIT)
    assert str(ei.value) == "Task failed: " + text
    rec = m.get_task_status(tid)
    assert (rec.status, rec.error, rec.result) == (ThreadStatus.FAILED, text, None)
    assert rec.end_time is not None
    m.shutdown()
    assert f"Task failed: {tid} - {text}" in logs("worker_pool", "ERROR")


def test_timeout_of_running_call(make_manager, gate, logs):
    m = make_manager()
    tid = m.submit_task(blocker(gate), "slow", 0.2)
    with pytest.raises(RuntimeError, match=r"^Task cancelled: Task timed out after 0\.2 seconds$"):
        m.get_task_result(tid, timeout=WAIT)
    assert f"Task timed out: {tid}" in logs("worker_pool", "WARNING")
    gate.set()
    m.shutdown(wait=True, timeout=WAIT)  # the call runs on to its end
    rec = m.get_task_status(tid)
    assert (rec.status, rec.error, rec.result) == (ThreadStatus.CANCELLED, "Task timed out after 0.2 seconds", None)
    assert f"Task completed: {tid}" in logs("worker_pool", "DEBUG")


class _SlowHandler(logging.Handler):
    """Holds the logging thread a moment, as a slow log sink would."""
    def emit(self, record):
        time.sleep(0.3)


@pytest.mark.parametrize("case, line", [
    ("timeout", "Task timed out: {}"),
    ("failure", "Task failed: {} - boom"),
    ("success", "Task completed: {}"),
])
def test_outcome_is_logged_before_a_waiter_sees_it(make_manager, gate, logs, case, line):
    logger = logging.getLogger("korvane_ai.utils.worker_pool")
    slow = _SlowHandler()
    logger.addHandler(slow)
    try:
        m = make_manager()

        def fail():
            raise ValueError("boom")

        func = {"timeout": blocker(gate), "failure": fail, "success": lambda: 7}[case]
        tid = m.submit_task(func, "o", 0.2 if case == "timeout" else None)
        if case == "success":
            assert m.get_task_result(tid, timeout=WAIT) == 7
        else:
            with pytest.raises(RuntimeError):
                m.get_task_result(tid, timeout=WAIT)
        assert line.format(tid) in logs("worker_pool")
    finally:
        gate.set()
        logger.removeHandler(slow)


def test_queued_call_that_times_out_never_runs(make_manager, gate, logs):
    m = make_manager(max_workers=1)
    first = submit_running(m, gate, "first")
    ran = []
    queued = m.submit_task(lambda: ran.append(1), "queued", 0.2)
    with pytest.raises(RuntimeError, match="timed out after 0.2 seconds"):
        m.get_task_result(queued, timeout=WAIT)
    gate.set()
    assert m.get_task_result(first, timeout=WAIT) == "done"
    m.shutdown(wait=True, timeout=WAIT)
    assert ran == [] and f"Task completed: {queued}" not in logs("worker_pool")


def test_zero_default_timeout_drops_queued_call(make_manager, gate):
    m = make_manager(max_workers=1, default_timeout=0)
    submit_running(m, gate, "first", 5.0)
    tid = m.submit_task(lambda: 1, "zero")
    with pytest.raises(RuntimeError, match=r"^Task cancelled: Task timed out after 0\.0 seconds$"):
        m.get_task_result(tid, timeout=WAIT)


def test_result_waits_and_lookups(make_manager, gate):
    m = make_manager()
    tid = submit_running(m, gate, "run")
    assert m.get_task_status(tid).status is ThreadStatus.RUNNING
    with pytest.raises(RuntimeError, match=f"^Task {tid} is still running$"):
        m.get_task_result(tid, wait=False)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match=f"^Timeout waiting for task {tid}$"):
        m.get_task_result(tid, timeout=0.3)
    assert 0.29 <= time.monotonic() - t0 < WAIT
    assert m.get_task_status(tid).status is ThreadStatus.RUNNING  # the wait's time-out touches nothing
    with pytest.raises(ValueError, match="^Task nope not found$"):
        m.get_task_result("nope")
    with pytest.raises(ValueError, match="^Task nope not found$"):
        m.get_task_result("nope", wait=False)
    assert m.get_task_status("nope") is None
    gate.set()
    assert m.get_task_result(tid, timeout=WAIT) == "done"


def test_cancel_running_task(make_manager, gate, logs):
    m = make_manager()
    tid = submit_running(m, gate, "c")
    assert m.cancel_task(tid) is True
    assert m.cancel_task(tid) is False
    assert m.cancel_task("never") is False
    assert logs("worker_pool", "INFO").count(f"Cancelled task: {tid}") == 1
    gate.set()
    m.shutdown(wait=True, timeout=WAIT)
    rec = m.get_task_status(tid)
    assert (rec.status, rec.error, rec.result) == (ThreadStatus.CANCELLED, "Task cancelled by user", None)
    assert m.get_stats()["status_counts"] == {"cancelled": 1}
    with pytest.raises(RuntimeError, match="^Task cancelled: Task cancelled by user$"):
        m.get_task_result(tid)


def test_wait_for_all(make_manager, gate, logs):
    m = make_manager()
    assert m.wait_for_all() == []
    done = m.submit_task(lambda: 1, "a")
    m.get_task_result(done, timeout=WAIT)
    t0 = time.monotonic()
    assert m.wait_for_all() == [done]
    assert time.monotonic() - t0 < 0.1  # no active task: no sleep
    busy = submit_running(m, gate, "b")
    assert m.wait_for_all(timeout=0.2) == [done]
    assert m.wait_for_all(timeout=-1) == [done]
    assert logs("worker_pool", "WARNING") == ["Timeout waiting for 1 tasks"] * 2
    gate.set()
    assert m.wait_for_all() == [done, busy]
    assert worker_pool.wait_for_all(timeout=WAIT) == worker_pool.get_worker_pool().wait_for_all()


def test_cleanup_completed_tasks(make_manager, gate, logs):
    m = make_manager()
    old, fresh = (m.submit_task(lambda: 1, n) for n in ("old", "fresh"))
    unstamped = m.submit_task(lambda: 1, "unstamped")
    active = m.submit_task(blocker(gate), "active")
    for t in (old, fresh, unstamped):
        m.get_task_result(t, timeout=WAIT)
    m.get_task_status(old).end_time = time.time() - 100
    m.get_task_status(unstamped).end_time = None
    m.cleanup_completed_tasks(max_age=50)
    assert set(m.completed_threads) == {fresh, unstamped}
    assert active in m.active_threads
    assert logs("worker_pool", "DEBUG")[-1] == "Cleaned up 1 old completed tasks"
    n_logs = len(logs("worker_pool"))
    m.cleanup_completed_tasks()  # nothing expired: nothing logged
    assert len(logs("worker_pool")) == n_logs


def test_cleanup_zero_keeps_record_stamped_at_that_moment(make_manager, clock):
    m = make_manager()
    tid = m.submit_task(lambda: 1, "now")
    m.get_task_result(tid)
    m.cleanup_completed_tasks(0.0)  # end_time == now: not strictly older
    assert tid in m.completed_threads
    clock.advance(0.001)
    m.cleanup_completed_tasks(0.0)
    assert m.completed_threads == {}


def test_shutdown_cancels_queued_and_refuses_work(make_manager, gate, logs):
    m = make_manager(max_workers=1)
    running = submit_running(m, gate, "running")
    queued_ran = []
    queued = [m.submit_task(lambda: queued_ran.append(1), f"q{i}") for i in range(2)]
    cancel = m.cancel_task

    def cancel_then_open(tid):  # open the gate once shutdown has cancelled every record
        answer = cancel(tid)
        if tid == queued[-1]:
            gate.set()
        return answer

    m.cancel_task = cancel_then_open
    m.shutdown(wait=True, timeout=WAIT)
    assert queued_ran == [1, 1]  # queued calls still run; their records stay cancelled
    for t in [running] + queued:
        assert m.get_task_status(t).status is ThreadStatus.CANCELLED
    info = logs("worker_pool", "INFO")
    assert info[0] == "Shutting down ThreadManager..." and info[-1] == "ThreadManager shutdown complete"
    assert [l for l in info if l.startswith("Cancelled task: ")] == [f"Cancelled task: {t}" for t in [running] + queued]
    with pytest.raises(RuntimeError, match="^ThreadManager is shutdown$"):
        m.submit_task(lambda: 1, "late")
    assert m.get_stats()["shutdown"] is True
    with pytest.raises(RuntimeError, match="Task cancelled by user"):
        m.get_task_result(running)
    n = len(logs("worker_pool"))
    m.shutdown()
    assert len(logs("worker_pool")) == n


def test_shutdown_honours_its_timeout(make_manager, gate, logs):
    m = make_manager()
    submit_running(m, gate, "stuck")
    t0 = time.monotonic()
    m.shutdown(wait=True, timeout=0.2)
    assert time.monotonic() - t0 < 2.0  # the call is still blocked on the gate
    assert logs("worker_pool", "INFO")[-1] == "ThreadManager shutdown complete"
    assert any("1 tasks still running" in l for l in logs("worker_pool", "WARNING"))


def test_refused_hand_over_settles_record(make_manager):
    m = make_manager()
    m.executor.shutdown(wait=False)  # as when shutdown overtakes a submission in flight
    with pytest.raises(RuntimeError, match="cannot schedule new futures"):
        m.submit_task(lambda: 1, "lost")
    assert m.active_threads == {}
    (rec,) = m.completed_threads.values()
    assert rec.status is ThreadStatus.FAILED and "cannot schedule" in rec.error and rec.end_time
    waiter = threading.Thread(target=m.wait_for_all)  # no time-out: must not hang
    waiter.start()
    waiter.join(WAIT)
    assert not waiter.is_alive()


def test_many_threads_submitting_lose_no_record(make_manager):
    m = make_manager(max_workers=8)
    n_threads, per_thread = 12, 30
    barrier = threading.Barrier(n_threads)
    ids = [[] for _ in range(n_threads)]

    def submitter(k):
        barrier.wait(WAIT)
        for i in range(per_thread):
            ids[k].append(m.submit_task(lambda k=k, i=i: (k, i), "same"))

    threads = [threading.Thread(target=submitter, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    all_ids = [t for row in ids for t in row]
    assert len(all_ids) == len(set(all_ids)) == n_threads * per_thread
    assert sorted(m.wait_for_all(timeout=WAIT)) == sorted(all_ids)
    for k, row in enumerate(ids):
        assert [m.get_task_result(t) for t in row] == [(k, i) for i in range(per_thread)]
    stats = m.get_stats()
    assert stats["completed_tasks"] == n_threads * per_thread and stats["status_counts"] == {"completed": 360}


def test_module_functions_use_the_current_instance(monkeypatch, make_manager):
    pool = worker_pool.get_worker_pool()
    assert pool is worker_pool.get_worker_pool() is worker_pool._worker_pool
    assert (pool.max_workers, pool.default_timeout) == (4, 300.0)
    other = make_manager()
    monkeypatch.setattr(worker_pool, "_worker_pool", other)
    tid = worker_pool.submit_task(lambda x: x + 1, "fwd", None, 1)
    assert tid in other.active_threads or tid in other.completed_threads
    assert worker_pool.get_task_result(tid, True, WAIT) == 2
    assert worker_pool.wait_for_all() == [tid]
