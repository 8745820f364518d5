// MemoryManager: construction and the named buffers with their trim.
#include "ram_governor.hpp"

#include "korvane/process.hpp"

namespace ram_governor {

// Handle on this extension module, set by the module initializer before MemoryManager is built;
// init reads get_logger and __name__ through it, so constructing a manager before that assignment
// would fail.
py::handle module_handle;

namespace {

using korvane::PyLockGuard;

// Sets every attribute that the buffer and cache methods read, then registers cleanup_all at exit
// as the last step, once the buffers, cache, lock and logger that the hook uses already exist.
void init(py::object self, py::object max_buffer_size, py::object cleanup_interval) {
    self.attr("logger") = module_handle.attr("get_logger")(module_handle.attr("__name__"));
    self.attr("max_buffer_size") = max_buffer_size;
    self.attr("cleanup_interval") = cleanup_interval;
    self.attr("buffers") = py::dict();
    self.attr("cache") = korvane::imp("collections").attr("OrderedDict")();
    // Fixed at 1000 rather than taken from the constructor; add_to_cache evicts the front entry
    // once the cache holds this many.
    self.attr("max_cache_size") = 1000;
    self.attr("last_cleanup") = korvane::wall_clock_obj();
    self.attr("_lock") = korvane::imp("threading").attr("RLock")();
    // A fraction: is_memory_critical compares the process percent against this times 100, so 0.8
    // means critical above 80 percent.
    self.attr("memory_threshold") = 0.8;
    // Stored under the underscore name; methods read it through the `process` property, which can
    // swap in a handle on the current process first.
    self.attr("_process") = korvane::imp("psutil").attr("Process")();  // read through `process`
    korvane::own(self);  // the lock and the handle serve this process only
    korvane::at_exit(self.attr("cleanup_all"));  // in this process only, not in a forked child
}

// Wraps a C-API call that returns a new reference, taking ownership of it; a null result means
// Python already has an error set, so that error is raised here.
py::object checked(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The structural tests of the entries: a map (dict or subclass) holding `key`.
bool has_key(py::handle entry, py::handle key) {
    // PyDict_Check also accepts dict subclasses, so any map entry counts; a non-map entry never
    // has the key.
    return PyDict_Check(entry.ptr()) && py::reinterpret_borrow<py::dict>(entry).contains(key);
}

// Python's lst[start:], negative start counted from the end.
py::list tail(py::handle lst, py::handle start) {
    // Builds slice(start, None, None) and indexes the list with it, which gives a new list; for
    // example, seven entries and start -4 keep the last four.
    PyObject *slice = PySlice_New(start.ptr(), nullptr, nullptr);
    if (slice == nullptr) throw py::error_already_set();
    py::object s = py::reinterpret_steal<py::object>(slice);
    return py::reinterpret_borrow<py::object>(lst)[s];
}

// An entry leaves for its age only when it is a map carrying a usable
// timestamp and max_age; anything else (bare items in a mixed buffer) has no
// age and stays, so the count trim after the filter always runs.
bool still_fresh(py::handle entry, py::handle now) {
    // Example: with now 101, timestamp 40 and max_age 60, the age is 61 > 60, so the entry is
    // dropped; at now 100 the age is exactly 60 and the entry stays.
    if (!PyDict_Check(entry.ptr())) return true;
    py::dict d = py::reinterpret_borrow<py::dict>(entry);
    if (!d.contains(KORVANE_NAME("timestamp")) || !d.contains(KORVANE_NAME("max_age"))) return true;
    try {
        return (now - py::object(d[KORVANE_NAME("timestamp")])) <= py::object(d[KORVANE_NAME("max_age")]);
    } catch (py::error_already_set &e) {
        // Only a TypeError, such as a None timestamp, keeps the entry; any other error from the
        // comparison propagates.
        if (!e.matches(PyExc_TypeError)) throw;
        return true;
    }
}

// Takes no lock itself; both callers shown, add_to_buffer and force_cleanup, already hold the
// re-entrant lock. It uses Python floor division, so an odd limit keeps the larger half: for limit
// 7, half is 3 and start is -7//2 = -4, so five kept entries shrink to the last four.
void cleanup_buffer(py::object self, py::object name, py::object max_size) {
    py::dict buffers = self.attr(KORVANE_NAME("buffers"));
    if (!buffers.contains(name)) return;
    py::object now = korvane::wall_clock_obj();
    py::object limit = max_size.is_none() ? self.attr(KORVANE_NAME("max_buffer_size")) : max_size;
    py::object half = checked(PyNumber_FloorDivide(limit.ptr(), py::int_(2).ptr()));
    py::object start = checked(PyNumber_FloorDivide(checked(PyNumber_Negative(limit.ptr())).ptr(), py::int_(2).ptr()));

    py::list entries = buffers[name];
    // The tests below run the entries' own comparisons, which may change or
    // empty the buffer: they read a snapshot holding its own references.
    py::tuple snapshot = checked(PySequence_Tuple(entries.ptr()));
    // Only the first entry picks the mode: when it is a map with a timestamp, the age filter runs
    // over all entries; otherwise only the count trim runs.
    bool stamped = py::len(snapshot) > 0 && has_key(snapshot[0], KORVANE_NAME("timestamp"));
    if (stamped) {
        py::list kept;
        for (py::handle entry : snapshot) {
            if (still_fresh(entry, now)) kept.append(entry);
        }
        // The trimmed list replaces the dict value rather than the old list object, so a reference
        // to the old list held elsewhere keeps its full contents.
        if (py::int_(py::len(kept)) > half) kept = tail(kept, start);
        buffers[name] = kept;
    } else if (py::int_(py::len(entries)) > half) {
        buffers[name] = tail(entries, start);
    }
}

// max_age is stored in each wrapped entry, so entries of one buffer can carry different ages.
// Example: with a limit of 10, the eleventh append triggers a trim down to the last 5 entries.
void add_to_buffer(py::object self, py::object name, py::object item, py::object max_age, py::object max_size) {
    PyLockGuard g(lock_of(self));
    py::dict buffers = self.attr(KORVANE_NAME("buffers"));
    if (!buffers.contains(name)) buffers[name] = py::list();
    py::list entries = buffers[name];
    if (max_age.is_none()) {
        entries.append(item);
    } else {
        py::dict stamped;
        stamped[KORVANE_NAME("item")] = item;
        stamped[KORVANE_NAME("timestamp")] = korvane::wall_clock_obj();
        stamped[KORVANE_NAME("max_age")] = max_age;
        entries.append(stamped);
    }
    py::object limit = max_size.is_none() ? self.attr(KORVANE_NAME("max_buffer_size")) : max_size;
    // Passes the caller's max_size, possibly None, so _cleanup_buffer resolves the same limit. The
    // call goes through the attribute, so an override of _cleanup_buffer is used.
    if (py::int_(py::len(entries)) > limit) self.attr(KORVANE_NAME("_cleanup_buffer"))(name, max_size);
}

// The default index -1 answers the newest entry; an index out of range raises IndexError. A
// missing or empty buffer answers None.
py::object get_from_buffer(py::object self, py::object name, py::object index) {
    PyLockGuard g(lock_of(self));
    py::dict buffers = self.attr(KORVANE_NAME("buffers"));
    if (!buffers.contains(name)) return py::none();
    py::list entries = buffers[name];
    if (py::len(entries) == 0) return py::none();
    py::object entry = entries[index];
    // Any map entry holding an "item" key answers that value, whether add_to_buffer wrapped it or
    // it was stored as is.
    if (has_key(entry, KORVANE_NAME("item"))) return entry[KORVANE_NAME("item")];
    return entry;
}

size_t get_buffer_size(py::object self, py::object name) {
    PyLockGuard g(lock_of(self));
    py::dict buffers = self.attr(KORVANE_NAME("buffers"));
    return buffers.contains(name) ? py::len(buffers[name]) : 0;
}

// Empties the list in place, so the name stays registered and get_buffer_size then answers 0; the
// log line appears only when the buffer existed.
void clear_buffer(py::object self, py::object name) {
    PyLockGuard g(lock_of(self));
    py::dict buffers = self.attr(KORVANE_NAME("buffers"));
    if (!buffers.contains(name)) return;
    buffers[name].attr("clear")();
    korvane::log_info(self.attr(KORVANE_NAME("logger")), "Cleared buffer: " + korvane::str_of(name));
}

}  // namespace

// Both _cleanup_buffer and the public methods are looked up as attributes at call time, so a
// subclass override of _cleanup_buffer changes trimming both in add_to_buffer and in
// force_cleanup.
void init_buffers(py::dict ns) {
    using korvane::method;
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("max_buffer_size") = 10000,
                            py::arg("cleanup_interval") = 300);
    ns["add_to_buffer"] = method("add_to_buffer", &add_to_buffer, py::arg("self"), py::arg("buffer_name"),
                                 py::arg("item"), py::arg("max_age") = py::none(), py::arg("max_size") = py::none(),
                                 "Add item to a named buffer with automatic cleanup.\n\n"
                                 "Args:\n"
                                 "    buffer_name: Name of the buffer\n"
                                 "    item: Item to add\n"
                                 "    max_age: Maximum age in seconds for items in this buffer\n"
                                 "    max_size: Maximum size for this buffer (overrides global max_buffer_size)\n");
    ns["get_from_buffer"] = method("get_from_buffer", &get_from_buffer, py::arg("self"), py::arg("buffer_name"),
                                   py::arg("index") = -1, "Get item from buffer.");
    ns["get_buffer_size"] = method("get_buffer_size", &get_buffer_size, py::arg("self"), py::arg("buffer_name"),
                                   "Get current size of a buffer.");
    ns["clear_buffer"] = method("clear_buffer", &clear_buffer, py::arg("self"), py::arg("buffer_name"),
                                "Clear a specific buffer.");
    ns["_cleanup_buffer"] = method("_cleanup_buffer", &cleanup_buffer, py::arg("self"), py::arg("buffer_name"),
                                   py::arg("max_size") = py::none(), "Clean up a specific buffer.");
}

}  // namespace ram_governor
