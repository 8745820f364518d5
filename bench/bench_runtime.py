"""Runtime services against the pure-Python code a user would otherwise write.

Times the memory manager's buffer adds (with trims) and cache store/read, the
import manager's cached lookups, the error handler's handle_error, and a task
round trip through the thread manager against a bare ThreadPoolExecutor.
Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_runtime.py
"""
import collections
import concurrent.futures
import datetime
import importlib
import logging
import sys
import threading
import time
import timeit
import traceback

from korvane_ai.utils.fault_guard import ErrorCategory, ErrorHandler, ErrorInfo, ErrorSeverity
from korvane_ai.utils.lazy_loader import ImportManager
from korvane_ai.utils.ram_governor import MemoryManager
from korvane_ai.utils.worker_pool import ThreadManager


class PyMemory:
    """The same buffer and cache rules written in plain Python."""

    def __init__(self, max_buffer_size=10000):
        self.max_buffer_size = max_buffer_size
        self.buffers = {}
        self.cache = collections.OrderedDict()
        self.max_cache_size = 1000
        self._lock = threading.RLock()

    def add_to_buffer(self, name, item, max_age=None, max_size=None):
        with self._lock:
            buf = self.buffers.setdefault(name, [])
            buf.append(item if max_age is None else {"item": item, "timestamp": time.time(), "max_age": max_age})
            limit = max_size if max_size is not None else self.max_buffer_size
            if len(buf) > limit:
                if isinstance(buf[0], dict) and "timestamp" in buf[0]:
                    now = time.time()
                    buf = [e for e in buf if not isinstance(e, dict) or now - e["timestamp"] <= e["max_age"]]
                if len(buf) > limit // 2:
                    buf = buf[(-limit) // 2:]
                self.buffers[name] = buf

    def add_to_cache(self, key, value, ttl=None):
        with self._lock:
            if self.cache and len(self.cache) >= self.max_cache_size:
                self.cache.popitem(last=False)
            self.cache[key] = {"value": value, "timestamp": time.time(), "ttl": ttl}

    def get_from_cache(self, key):
        with self._lock:
            entry = self.cache.get(key)
            if entry is None:
                return None
            if entry["ttl"] is not None and time.time() - entry["timestamp"] > entry["ttl"]:
                del self.cache[key]
                return None
            self.cache.move_to_end(key)
            return entry["value"]


SEVERITY_WORDS = ((("critical", "fatal", "panic"), ErrorSeverity.CRITICAL), (("high", "severe", "serious"), ErrorSeverity.HIGH),
                  (("medium", "moderate"), ErrorSeverity.MEDIUM))


class PyHandler:
    """handle_error's steps in plain Python (given category, detected severity)."""

    def __init__(self):
        self.logger = logging.getLogger("bench.fault")
        self.error_counts, self.error_history, self.max_error_history = {}, [], 1000
        self.recovery_strategies, self.error_callbacks = {}, []
        self._lock = threading.RLock()

    def handle_error(self, error, context, severity=None, category=None):
        if severity is None:
            name = type(error).__name__.lower()
            severity = next((s for words, s in SEVERITY_WORDS if any(w in name for w in words)), ErrorSeverity.LOW)
        trace = traceback.format_exc() if sys.exc_info()[0] is not None else None
        info = ErrorInfo(type(error).__name__, str(error), severity, category, datetime.datetime.now(),
                         {"context": context}, trace)
        self.logger.info("Error in %s: %s" % (info.context.get("context", "unknown"), info.message))
        key = f"{info.error_type}_{category.value}"
        with self._lock:
            self.error_counts[key] = self.error_counts.get(key, 0) + 1
            self.error_history.append(info)
            if len(self.error_history) > self.max_error_history:
                self.error_history.pop(0)
        for strategy in list(self.recovery_strategies.get(category, [])):
            strategy(info)
        for callback in list(self.error_callbacks):
            callback(info)
        if self.error_counts.get(key, 0) >= 10:
            raise error
        return info


def py_safe_import(cache, name):
    if name in cache:
        return cache[name]
    cache[name] = importlib.import_module(name)
    return cache[name]


def ratio(label, native, peer, number):
    tn = min(timeit.repeat(native, number=number, repeat=5)) / number
    tp = min(timeit.repeat(peer, number=number, repeat=5)) / number
    print(f"{label:<34} native {tn * 1e6:8.2f} us   python {tp * 1e6:8.2f} us   python/native {tp / tn:5.2f}x")


def main():
    mm, pm = MemoryManager(max_buffer_size=1000), PyMemory(max_buffer_size=1000)
    counter = iter(range(10**9))
    ratio("buffer add (bare, with trims)", lambda: mm.add_to_buffer("b", 1), lambda: pm.add_to_buffer("b", 1), 20000)
    ratio("buffer add (time-stamped)", lambda: mm.add_to_buffer("t", 1, max_age=60),
          lambda: pm.add_to_buffer("t", 1, max_age=60), 20000)
    ratio("cache store (evicting)", lambda: mm.add_to_cache(next(counter), 1),
          lambda: pm.add_to_cache(next(counter), 1), 20000)
    for k in range(100):
        mm.add_to_cache(k, k, ttl=600)
        pm.add_to_cache(k, k, ttl=600)
    ratio("cache read (hit)", lambda: mm.get_from_cache(50), lambda: pm.get_from_cache(50), 20000)

    im, cache = ImportManager(), {}
    ratio("safe_import (cached)", lambda: im.safe_import("json"), lambda: py_safe_import(cache, "json"), 50000)

    handler = ErrorHandler()
    err = ValueError("order rejected")

    def handle():
        handler.handle_error(err, "bench", category=ErrorCategory.TEST)
        handler.error_counts.clear()

    py_handler = PyHandler()

    def py_handle():
        py_handler.handle_error(err, "bench", category=ErrorCategory.TEST)
        py_handler.error_counts.clear()

    ratio("handle_error", handle, py_handle, 5000)

    tm = ThreadManager(max_workers=4)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    ratio("task round trip (vs bare pool)", lambda: tm.get_task_result(tm.submit_task(int, "b")),
          lambda: pool.submit(int).result(), 300)
    tm.shutdown()
    pool.shutdown()


if __name__ == "__main__":
    main()
