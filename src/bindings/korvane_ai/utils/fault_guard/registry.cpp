// ErrorHandler: construction, recovery strategies, callbacks, statistics.
#include "fault_guard.hpp"

#include "korvane/process.hpp"

namespace fault_guard {

namespace {

using korvane::PyLockGuard;

// Supplies the ErrorHandler methods that keep state. __init__ creates the error counts, the
// history, a cap value of 1000, a strategy registry keyed by category and a callback list, all
// guarded by one reentrant lock got through lock_of. Strategies and callbacks are registered under
// the lock. They run later from a list copied under the lock and are called after it is released,
// so other threads are not blocked while they run. Statistics are read from the history under the
// same lock. sibling swaps the last dotted part of this module's name, e.g. "a.b.fault_guard" with
// "ram_governor" gives "a.b.ram_governor"; a name without a dot gives just the leaf, since npos +
// 1 is 0.
std::string sibling(const char *leaf) {
    std::string name = korvane::str_of(H.module.attr("__name__"));
    return name.substr(0, name.rfind('.') + 1) + leaf;
}

void init(py::object self) {
    self.attr("logger") = H.module.attr("get_logger")(H.module.attr("__name__"));
    self.attr("error_counts") = py::dict();
    self.attr("error_history") = py::list();
    self.attr("max_error_history") = 1000;
    self.attr("recovery_strategies") = py::dict();
    self.attr("error_callbacks") = py::list();
    // guards the counts, history and registries; never held while strategies run
    self.attr("_lock") = korvane::imp("threading").attr("RLock")();
    korvane::own(self);
    // Runs after _lock is set, because register_recovery_strategy takes the lock.
    self.attr("_register_default_strategies")();
}

void register_defaults(py::object self) {
    // The sibling functions are looked up once, here, and the wrappers below keep them rather than
    // importing at each recovery.
    py::object force_cleanup = korvane::imp(sibling("ram_governor").c_str()).attr("force_cleanup");
    py::object get_worker_pool = korvane::imp(sibling("worker_pool").c_str()).attr("get_worker_pool");
    // Each default wrapper accepts the ErrorInfo argument and ignores it.
    self.attr("register_recovery_strategy")(
        category("MEMORY"),
        py::cpp_function([force_cleanup](py::object) { force_cleanup(); }, py::name("memory_recovery")));
    self.attr("register_recovery_strategy")(
        category("THREAD"), py::cpp_function([get_worker_pool](py::object) {
            get_worker_pool().attr("cleanup_completed_tasks")();
        }, py::name("thread_recovery")));
    // Passed as a bound method, so each call supplies only the record.
    self.attr("register_recovery_strategy")(category("IMPORT"), self.attr("_handle_import_error"));
}

void handle_import_error(py::object, py::object) {
    // The whole lookup chain is inside the try, so a missing loader module is ignored like any
    // other Exception, while errors outside Exception, such as KeyboardInterrupt, propagate.
    try {
        // Clearing the loader's cache of successful imports makes later safe_import calls import
        // again instead of answering from the cache.
        korvane::imp(sibling("lazy_loader").c_str()).attr("get_lazy_loader")().attr("clear_cache")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // every ordinary failure is ignored
    }
}

// Run each callable with the record; a failure is reported and the rest still run.
void run_all(py::object self, py::list calls, py::object info, const char *what) {
    for (auto fn : calls) {
        try {
            fn(info);
        } catch (py::error_already_set &e) {
            // SystemExit and KeyboardInterrupt are rethrown and end the loop; any Exception is
            // logged and the next callable still runs.
            if (!e.matches(PyExc_Exception)) throw;
            korvane::log_warning(self.attr("logger"), std::string(what) + " failed: " + korvane::error_text(e));
        }
    }
}

void execute_strategies(py::object self, py::object info) {
    py::list calls;
    {
        // The lock is held only while reading the registry, never while the strategies run.
        PyLockGuard g(lock_of(self));
        py::dict strategies = self.attr("recovery_strategies");
        py::object cat = info.attr("category");
        // A category with no registered list runs nothing, e.g. a TRADING error when only the
        // defaults exist.
        if (!strategies.contains(cat)) return;
        calls = strategies[cat].attr("copy")();  // strategies may register more
    }
    // A strategy that registers another for the same category appends to the live list, not to
    // this copy, so the new one first runs for a later error.
    run_all(self, calls, info, "Recovery strategy");
}

void execute_callbacks(py::object self, py::object info) {
    py::list calls;
    {
        PyLockGuard g(lock_of(self));
        // Copied for the same reason as the strategies: callbacks run unlocked and may register
        // more.
        calls = self.attr("error_callbacks").attr("copy")();
    }
    run_all(self, calls, info, "Error callback");
}

void register_strategy(py::object self, py::object cat, py::object strategy) {
    PyLockGuard g(lock_of(self));
    py::dict strategies = self.attr("recovery_strategies");
    // The first registration for a category creates its list; later ones append, so registering
    // the same strategy twice runs it twice.
    if (!strategies.contains(cat)) strategies[cat] = py::list();
    strategies[cat].attr("append")(strategy);
}

void register_callback(py::object self, py::object callback) {
    PyLockGuard g(lock_of(self));
    // There is no duplicate check, so a callback registered twice runs twice per error.
    self.attr("error_callbacks").attr("append")(callback);
}

py::dict distribution(py::object self, const char *field) {
    PyLockGuard g(lock_of(self));
    py::dict counts;
    // Iterates a list copy of the history, counting by each record's enum value.
    for (auto info : py::list(self.attr("error_history"))) {
        py::object value = info.attr(field).attr("value");
        // Counts build up per value, e.g. two HIGH records and one LOW record give {"high": 2,
        // "low": 1}.
        counts[value] = py::int_(counts.contains(value) ? counts[value].cast<long long>() + 1 : 1);
    }
    return counts;
}

py::dict get_error_stats(py::object self) {
    PyLockGuard g(lock_of(self));
    py::list history = self.attr("error_history");
    size_t n = py::len(history);
    py::list recent;
    // Keeps at most the last ten records: n = 25 copies indexes 15 to 24, and n = 4 copies 0 to 3.
    for (size_t i = n > 10 ? n - 10 : 0; i < n; ++i) recent.append(history[i]);
    py::dict stats;
    // A copy, so a caller editing the result leaves the handler's counts unchanged.
    stats["error_counts"] = self.attr("error_counts").attr("copy")();
    stats["total_errors"] = n;
    stats["recent_errors"] = recent;
    // These calls take the same lock again on this thread, which is allowed only because it is an
    // RLock.
    stats["severity_distribution"] = self.attr("_get_severity_distribution")();
    stats["category_distribution"] = self.attr("_get_category_distribution")();
    return stats;
}

void clear_history(py::object self) {
    {
        PyLockGuard g(lock_of(self));
        self.attr("error_history").attr("clear")();
        self.attr("error_counts").attr("clear")();
    }
    // Logs after the lock is released.
    korvane::log_info(self.attr("logger"), "Error history cleared");
}

}  // namespace

py::object lock_of(py::handle self) {
    // take_over gives korvane::adopt a fresh RLock under the name _lock; korvane::owned_attr
    // decides when it is called.
    auto take_over = [](py::handle h) { korvane::adopt(h, {{"_lock", korvane::imp("threading").attr("RLock")()}}); };
    return korvane::owned_attr(self, KORVANE_NAME("_lock"), take_over);
}

void init_registry(py::dict ns) {
    using korvane::method;
    ns["__init__"] = method("__init__", &init, py::arg("self"));
    ns["_execute_recovery_strategies"] = method("_execute_recovery_strategies", &execute_strategies, py::arg("self"),
                                                py::arg("error_info"), "Run the recovery strategies of a category.");
    ns["_execute_callbacks"] = method("_execute_callbacks", &execute_callbacks, py::arg("self"),
                                      py::arg("error_info"), "Run every registered error callback.");
    ns["_register_default_strategies"] = method("_register_default_strategies", &register_defaults, py::arg("self"),
                                                "Register the default recovery strategies.");
    ns["_handle_import_error"] = method("_handle_import_error", &handle_import_error, py::arg("self"),
                                        py::arg("error_info"), "Recover from an import error.");
    ns["register_recovery_strategy"] = method("register_recovery_strategy", &register_strategy, py::arg("self"),
                                              py::arg("category"), py::arg("strategy"),
                                              "Register a recovery strategy for an error category.");
    ns["register_error_callback"] = method("register_error_callback", &register_callback, py::arg("self"),
                                           py::arg("callback"), "Register a callback run for every error.");
    ns["get_error_stats"] = method("get_error_stats", &get_error_stats, py::arg("self"), "Get error statistics.");
    // One distribution function serves both methods, with the lambda choosing the record field.
    ns["_get_severity_distribution"] = method(
        "_get_severity_distribution", [](py::object self) { return distribution(self, "severity"); }, py::arg("self"),
        "Get the distribution of error severities.");
    ns["_get_category_distribution"] = method(
        "_get_category_distribution", [](py::object self) { return distribution(self, "category"); }, py::arg("self"),
        "Get the distribution of error categories.");
    ns["clear_error_history"] = method("clear_error_history", &clear_history, py::arg("self"),
                                       "Clear error history.");
}

}  // namespace fault_guard
