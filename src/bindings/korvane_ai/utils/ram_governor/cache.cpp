// MemoryManager: cache with time to live, memory figures, clean-ups, statistics.
#include "ram_governor.hpp"

namespace ram_governor {

namespace {

using korvane::PyLockGuard;

// The comparison is strict: with ttl 60 and timestamp 100, the entry is valid at 160 and expired
// at 161. A ttl of None never expires.
bool expired(py::handle entry, py::handle now) {
    py::object ttl = entry[KORVANE_NAME("ttl")];
    return !ttl.is_none() && (now - py::object(entry[KORVANE_NAME("timestamp")])) > ttl;
}

// Eviction runs before the insert and also when key is already present, so replacing a key at full
// size drops the front entry too. The n > 0 guard keeps popitem off an empty cache when
// max_cache_size is 0 or less.
void add_to_cache(py::object self, py::object key, py::object value, py::object ttl) {
    PyLockGuard g(lock_of(self));
    py::object cache = self.attr(KORVANE_NAME("cache"));
    size_t n = py::len(cache);
    if (n > 0 && (py::int_(n) >= self.attr(KORVANE_NAME("max_cache_size")))) {
        cache.attr("popitem")(false);  // the front entry
    }
    py::dict entry;
    entry[KORVANE_NAME("value")] = value;
    entry[KORVANE_NAME("timestamp")] = korvane::wall_clock_obj();
    entry[KORVANE_NAME("ttl")] = ttl;
    // Assigning to an existing OrderedDict key keeps its position, so a refreshed entry is not
    // moved to the back.
    cache[key] = entry;
}

// An expired entry is deleted on read and answers None, the same as a miss; a hit moves the key to
// the back, so the least recently read key is the next one add_to_cache evicts.
py::object get_from_cache(py::object self, py::object key) {
    PyLockGuard g(lock_of(self));
    py::dict cache = self.attr(KORVANE_NAME("cache"));
    if (!cache.contains(key)) return py::none();
    py::object entry = cache[key];
    if (expired(entry, korvane::wall_clock_obj())) {
        if (PyObject_DelItem(cache.ptr(), key.ptr()) != 0) throw py::error_already_set();
        return py::none();
    }
    cache.attr("move_to_end")(key);
    return entry[KORVANE_NAME("value")];
}

// Deletion runs in a second pass because the mapping must not change while its items are being
// walked.
void cleanup_expired_cache(py::object self) {
    PyLockGuard g(lock_of(self));
    py::object now = korvane::wall_clock_obj();
    py::dict cache = self.attr(KORVANE_NAME("cache"));
    py::list gone;
    // the expiry tests may run code that changes the cache: walk a copy of its items
    for (py::handle item : py::list(cache.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (expired(kv[1], now)) gone.append(kv[0]);
    }
    for (auto key : gone) {
        if (PyObject_DelItem(cache.ptr(), key.ptr()) != 0) throw py::error_already_set();
    }
    if (py::len(gone) > 0) {
        korvane::log_debug(self.attr(KORVANE_NAME("logger")),
                           "Cleaned up " + std::to_string(py::len(gone)) + " expired cache entries");
    }
}

// Takes no lock and reads through the `process` property, so a forked child reports its own
// figures. The MB values use true division: an rss of 52428800 bytes gives 50.0. available_mb is
// the system-wide figure, not this process's.
py::dict check_memory_usage(py::object self) {
    py::object process = self.attr(KORVANE_NAME("process"));
    py::object info = process.attr("memory_info")();
    py::int_ k(1024);
    py::dict usage;
    usage["rss_mb"] = py::object(info.attr("rss")) / k / k;
    usage["vms_mb"] = py::object(info.attr("vms")) / k / k;
    usage["percent"] = process.attr("memory_percent")();
    usage["available_mb"] = py::object(korvane::imp("psutil").attr("virtual_memory")().attr("available")) / k / k;
    return usage;
}

bool is_memory_critical(py::object self) {
    py::object usage = self.attr(KORVANE_NAME("check_memory_usage"))();
    // percent comes from psutil's memory_percent; with the default threshold 0.8, only a value
    // above 80.0 counts as critical.
    return py::object(usage["percent"]) > py::object(self.attr(KORVANE_NAME("memory_threshold"))) * py::int_(100);
}

// Holds the re-entrant lock across all steps; cleanup_expired_cache takes it again without
// blocking. _cleanup_buffer gets no max_size here, so every buffer is trimmed against the global
// max_buffer_size, even one filled with its own max_size.
void force_cleanup(py::object self) {
    PyLockGuard g(lock_of(self));
    py::list names(self.attr(KORVANE_NAME("buffers")).attr("keys")());
    for (auto name : names) self.attr(KORVANE_NAME("_cleanup_buffer"))(name);
    self.attr(KORVANE_NAME("cleanup_expired_cache"))();
    korvane::imp("gc").attr("collect")();
    self.attr(KORVANE_NAME("last_cleanup")) = korvane::wall_clock_obj();
    korvane::log_info(self.attr(KORVANE_NAME("logger")), "Forced memory cleanup completed");
}

// Example: with interval 300 and last_cleanup 1000, a call at 1301 cleans up. Otherwise, because
// of the short-circuit, the memory check runs only while the interval has not yet passed.
void auto_cleanup(py::object self) {
    // under the lock so last_cleanup is read consistently (re-entrant for force_cleanup)
    PyLockGuard g(lock_of(self));
    py::object now = korvane::wall_clock_obj();
    py::object idle = now - py::object(self.attr(KORVANE_NAME("last_cleanup")));
    if (idle > py::object(self.attr(KORVANE_NAME("cleanup_interval"))) ||
        py::bool_(self.attr(KORVANE_NAME("is_memory_critical"))())) {
        self.attr(KORVANE_NAME("force_cleanup"))();
    }
}

// Clears both containers in place, dropping every buffer name; this is the hook init registers to
// run at exit.
void cleanup_all(py::object self) {
    PyLockGuard g(lock_of(self));
    self.attr(KORVANE_NAME("buffers")).attr("clear")();
    self.attr(KORVANE_NAME("cache")).attr("clear")();
    korvane::imp("gc").attr("collect")();
    korvane::log_info(self.attr(KORVANE_NAME("logger")), "All memory resources cleaned up");
}

// Memory figures are read outside the lock. is_critical runs check_memory_usage a second time, so
// it can disagree with memory_usage. Each buffer's max_size shows the global limit, not a per-call
// max_size.
py::dict get_memory_stats(py::object self) {
    py::object usage = self.attr(KORVANE_NAME("check_memory_usage"))();
    py::dict stats;
    stats["memory_usage"] = usage;
    {
        PyLockGuard g(lock_of(self));
        stats["cache_size"] = py::len(self.attr(KORVANE_NAME("cache")));
        stats["max_cache_size"] = self.attr(KORVANE_NAME("max_cache_size"));
        py::dict per_buffer;
        py::object limit = self.attr(KORVANE_NAME("max_buffer_size"));
        // len() of an entry may run code that changes the map: walk a copy of its items
        for (py::handle item : py::list(self.attr(KORVANE_NAME("buffers")).attr("items")())) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::dict one;
            one["size"] = py::len(kv[1]);
            one["max_size"] = limit;
            per_buffer[kv[0]] = one;
        }
        stats["buffer_stats"] = per_buffer;
    }
    stats["is_critical"] = self.attr(KORVANE_NAME("is_memory_critical"))();
    return stats;
}

}  // namespace

void init_cache(py::dict ns) {
    using korvane::method;
    ns["add_to_cache"] = method("add_to_cache", &add_to_cache, py::arg("self"), py::arg("key"), py::arg("value"),
                                py::arg("ttl") = py::none(),
                                "Add item to cache with optional TTL.\n\n"
                                "Args:\n"
                                "    key: Cache key\n"
                                "    value: Value to cache\n"
                                "    ttl: Time to live in seconds\n");
    ns["get_from_cache"] = method("get_from_cache", &get_from_cache, py::arg("self"), py::arg("key"),
                                  "Get item from cache with TTL validation.");
    ns["cleanup_expired_cache"] = method("cleanup_expired_cache", &cleanup_expired_cache, py::arg("self"),
                                         "Remove expired items from cache.");
    ns["check_memory_usage"] = method("check_memory_usage", &check_memory_usage, py::arg("self"),
                                      "Check current memory usage.");
    ns["is_memory_critical"] = method("is_memory_critical", &is_memory_critical, py::arg("self"),
                                      "Check if memory usage is critical.");
    ns["force_cleanup"] = method("force_cleanup", &force_cleanup, py::arg("self"),
                                 "Force cleanup of all buffers and cache.");
    ns["auto_cleanup"] = method("auto_cleanup", &auto_cleanup, py::arg("self"),
                                "Automatic cleanup based on time interval and memory usage.");
    ns["cleanup_all"] = method("cleanup_all", &cleanup_all, py::arg("self"), "Cleanup all resources.");
    ns["get_memory_stats"] = method("get_memory_stats", &get_memory_stats, py::arg("self"),
                                    "Get comprehensive memory statistics.");
}

}  // namespace ram_governor
