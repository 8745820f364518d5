"""Memory manager: named buffers with their trim, the cache with time to live
and eviction, memory figures from psutil, and the clean-ups."""
import gc
import threading

import psutil
import pytest

from korvane_ai.utils import ram_governor
from korvane_ai.utils.ram_governor import MemoryManager


@pytest.fixture
def mm():
    return MemoryManager()


def test_construction(mm):
    assert (mm.max_buffer_size, mm.cleanup_interval, mm.buffers, mm.cache, mm.max_cache_size,
            mm.memory_threshold) == (10000, 300, {}, {}, 1000, 0.8)
    assert isinstance(mm.process, psutil.Process) and mm.process.pid == psutil.Process().pid
    assert MemoryManager.__doc__ == "Manages memory usage, caching, and cleanup."
    assert MemoryManager.add_to_buffer.__doc__.startswith("Add item to a named buffer with automatic cleanup.")
    assert "max_size: Maximum size for this buffer (overrides global max_buffer_size)" in \
        MemoryManager.add_to_buffer.__doc__


@pytest.mark.parametrize("max_size, adds, kept", [
    (None, 10001, list(range(5001, 10001))),  # default limit 10000: falls to the newest 5000
    (7, 8, [4, 5, 6, 7]),                    # odd limit keeps the larger half
    (1, 5, [4]),
    (0, 6, list(range(6))),                  # limit 0: every add trims, nothing goes for the count
])
def test_count_trim(mm, max_size, adds, kept):
    for i in range(adds):
        mm.add_to_buffer("b", i, max_size=max_size)
    assert mm.buffers["b"] == kept
    assert mm.get_buffer_size("b") == len(kept)
    assert mm.get_from_buffer("b", 0) == kept[0] and mm.get_from_buffer("b") == kept[-1]


def test_ages_are_checked_only_at_a_trim(mm, clock):
    mm.add_to_buffer("t", "a", max_age=60)
    assert mm.buffers["t"] == [{"item": "a", "timestamp": clock.now, "max_age": 60}]
    assert mm.get_from_buffer("t") == "a"  # the item, not the wrapper
    clock.advance(30)
    mm.add_to_buffer("t", "b", max_age=10)
    clock.advance(31)  # a: 61 s old (> 60), b: 31 s old (> 10)
    assert mm.get_from_buffer("t", 0) == "a"  # no trim yet
    mm.add_to_buffer("t", "c", max_age=61)
    mm.force_cleanup()
    assert [e["item"] for e in mm.buffers["t"]] == ["c"]
    clock.advance(61)
    mm.force_cleanup()  # exactly max_age old stays
    assert [e["item"] for e in mm.buffers["t"]] == ["c"]
    clock.advance(0.5)
    mm.force_cleanup()
    assert mm.buffers["t"] == [] and "t" in mm.buffers


def test_stamped_buffer_with_limit_zero_drops_expired_on_every_add(mm, clock):
    mm.add_to_buffer("z", 1, max_age=5, max_size=0)
    clock.advance(6)
    mm.add_to_buffer("z", 2, max_age=5, max_size=0)
    assert [e["item"] for e in mm.buffers["z"]] == [2]


def test_reads_and_clearing(mm, logs):
    assert mm.get_from_buffer("none") is None and mm.get_buffer_size("none") == 0
    mm.add_to_buffer("m", {"item": "inner", "other": 1})  # a bare map holding "item" unwraps too
    mm.add_to_buffer("m", "last")
    assert mm.get_from_buffer("m", 0) == "inner" and mm.get_from_buffer("m") == "last"
    with pytest.raises(IndexError):
        mm.get_from_buffer("m", 5)
    mm.clear_buffer("m")
    mm.clear_buffer("absent")
    assert logs("ram_governor", "INFO") == ["Cleared buffer: m"]
    assert (mm.get_buffer_size("m"), mm.get_from_buffer("m"), "m" in mm.buffers) == (0, None, True)
    mm.add_to_buffer("m", 3)
    assert mm.get_from_buffer("m") == 3


def test_bare_first_buffer_is_trimmed_by_count_only(mm, clock):
    mm.add_to_buffer("b", "bare")
    for i in range(3):
        mm.add_to_buffer("b", i, max_age=1)
    clock.advance(10)
    mm.add_to_buffer("b", "x", max_size=4)  # 5 entries > 4: count trim keeps the newest 2
    assert mm.get_buffer_size("b") == 2 and mm.get_from_buffer("b") == "x"


def test_mixed_buffer_keeps_its_limit(mm, clock):
    """Time-stamped first entry followed by bare ones: the trim must not fail."""
    for i in range(50):
        mm.add_to_buffer("mix", i, max_age=None if i % 2 else 5, max_size=6)
        assert mm.get_buffer_size("mix") <= 6
        clock.advance(1)
    mm.add_to_buffer("mix2", "s", max_age=100)
    mm.add_to_buffer("mix2", {"timestamp": "not a number"})
    for i in range(10):
        mm.add_to_buffer("mix2", i)
    mm.max_buffer_size = 4
    mm.force_cleanup()  # the forced clean-up trims mixed buffers too
    assert mm.get_buffer_size("mix2") == 2
    # stamped entries past their age leave; bare ones carry no age and stay
    mm.add_to_buffer("mix3", "old", max_age=1)
    mm.add_to_buffer("mix3", "bare")
    clock.advance(2)
    mm.force_cleanup()
    assert mm.buffers["mix3"] == ["bare"]


def test_buffer_limit_holds_under_concurrent_adds(mm):
    barrier = threading.Barrier(8)

    def add(k):
        barrier.wait(10)
        for i in range(500):
            mm.add_to_buffer("shared", (k, i), max_size=100)

    threads = [threading.Thread(target=add, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert 50 <= mm.get_buffer_size("shared") <= 100


def test_cache_eviction_order(mm):
    mm.max_cache_size = 3
    for k in "abc":
        mm.add_to_cache(k, k.upper())
    mm.add_to_cache("a", "A2")  # full: the front entry ("a" itself) goes first, "a" re-enters at the back
    assert list(mm.cache) == ["b", "c", "a"] and mm.get_from_cache("a") == "A2"
    mm.add_to_cache("c", "C2")  # full: "b" is evicted, "c" keeps its place
    assert list(mm.cache) == ["c", "a"]
    mm.add_to_cache("d", "D")
    assert mm.get_from_cache("c") == "C2"  # a read moves to the back
    mm.add_to_cache("e", "E")
    assert list(mm.cache) == ["d", "c", "e"]
    mm.add_to_cache("n", None)
    assert mm.get_from_cache("n") is None and mm.get_from_cache("missing") is None


def test_default_cache_capacity(mm):
    for i in range(1001):
        mm.add_to_cache(str(i), i)
    assert len(mm.cache) == 1000 and next(iter(mm.cache)) == "1" and list(mm.cache)[-1] == "1000"


def test_ttl(mm, clock):
    value = object()
    mm.add_to_cache("k", value, ttl=10)
    mm.add_to_cache("zero", 1, ttl=0)
    mm.add_to_cache("neg", 1, ttl=-1)
    mm.add_to_cache("forever", 1)
    assert mm.get_from_cache("zero") == 1 and mm.get_from_cache("neg") is None
    clock.advance(10)
    assert mm.get_from_cache("k") is value  # exactly ttl: still there; the read does not extend it
    clock.advance(0.01)
    assert mm.get_from_cache("k") is None and "k" not in mm.cache
    mm.add_to_cache("k", value, ttl=10)  # storing again restarts the time to live
    clock.advance(9)
    assert mm.get_from_cache("k") is value
    clock.advance(10_000)
    mm.cleanup_expired_cache()
    assert mm.get_from_cache("forever") == 1


def test_sweep(mm, clock, logs):
    mm.add_to_cache("keep", 1)
    mm.cleanup_expired_cache()
    assert logs("ram_governor") == []
    for k in "xyz":
        mm.add_to_cache(k, 1, ttl=1)
    clock.advance(2)
    assert mm.get_memory_stats()["cache_size"] == 4  # unread expired entries still count
    mm.cleanup_expired_cache()
    assert list(mm.cache) == ["keep"]
    assert logs("ram_governor", "DEBUG") == ["Cleaned up 3 expired cache entries"]


def test_memory_figures_come_from_psutil(mm):
    usage = mm.check_memory_usage()
    assert list(usage) == ["rss_mb", "vms_mb", "percent", "available_mb"]
    rss = psutil.Process().memory_info().rss / 1024 / 1024
    assert usage["rss_mb"] == pytest.approx(rss, rel=0.2)
    assert 0 < usage["percent"] < 100 and usage["available_mb"] > 0 and usage["vms_mb"] >= usage["rss_mb"]
    mm.add_to_buffer("b", 1)
    stats = mm.get_memory_stats()
    assert list(stats) == ["memory_usage", "cache_size", "max_cache_size", "buffer_stats", "is_critical"]
    assert stats["buffer_stats"] == {"b": {"size": 1, "max_size": 10000}} and stats["is_critical"] is False


@pytest.mark.parametrize("percent, critical", [(80.0, False), (80.01, True), (10.0, False)])
def test_critical_threshold(mm, percent, critical):
    mm.check_memory_usage = lambda: {"rss_mb": 1.0, "vms_mb": 1.0, "percent": percent, "available_mb": 1.0}
    assert mm.is_memory_critical() is critical


def test_auto_cleanup(clock, mm, logs):  # manager built on the fake clock
    mm.check_memory_usage = lambda: {"percent": 1.0}
    mm.auto_cleanup()
    assert logs("ram_governor") == []
    clock.advance(301)
    mm.auto_cleanup()
    assert logs("ram_governor") == ["Forced memory cleanup completed"] and mm.last_cleanup == clock.now
    mm.auto_cleanup()  # interval restarted
    assert len(logs("ram_governor")) == 1
    mm.check_memory_usage = lambda: {"percent": 99.0}
    mm.auto_cleanup()
    mm.auto_cleanup()
    assert len(logs("ram_governor")) == 3


def test_force_cleanup_and_cleanup_all(mm, clock, logs, monkeypatch):
    collected = []
    monkeypatch.setattr(gc, "collect", lambda *a: collected.append(1) or 0)
    clock.advance(5)
    mm.force_cleanup()  # empty manager: still collects, stamps and logs
    assert collected == [1] and mm.last_cleanup == clock.now
    mm.add_to_buffer("b", 1)
    mm.add_to_cache("k", 1)
    before = mm.last_cleanup
    clock.advance(5)
    mm.cleanup_all()
    assert (mm.buffers, dict(mm.cache), mm.last_cleanup, collected) == ({}, {}, before, [1, 1])
    stats = mm.get_memory_stats()
    assert (stats["buffer_stats"], stats["cache_size"], stats["max_cache_size"]) == ({}, 0, 1000)
    assert logs("ram_governor", "INFO") == ["Forced memory cleanup completed", "All memory resources cleaned up"]


def test_module_functions_act_on_the_process_wide_instance(clock):
    mm = ram_governor.get_ram_governor()
    assert mm is ram_governor.get_ram_governor() is ram_governor._ram_governor
    assert (mm.max_buffer_size, mm.cleanup_interval) == (10000, 300)
    clock.advance(1)
    assert ram_governor.force_cleanup() is None and mm.last_cleanup == clock.now
    clock.advance(301)
    ram_governor.auto_cleanup()
    assert mm.last_cleanup == clock.now
