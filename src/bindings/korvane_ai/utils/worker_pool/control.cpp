// ThreadManager: queries, cancellation, waiting, clean-up, statistics, shutdown.
#include "worker_pool.hpp"

namespace worker_pool {

using korvane::PyLockGuard;

// Moves a record from active to completed. It stamps end_time, stores the result for COMPLETED or
// the error otherwise, and wakes waiters. An id that is not active returns false and changes
// nothing, so the first settle wins: a task cancelled by its time-out keeps CANCELLED when its
// call later finishes. Every caller shown holds the manager's lock.
bool settle(py::handle self, py::handle id, py::handle status, py::handle result, py::handle error) {
    py::dict active = self.attr(KORVANE_NAME("active_threads"));
    if (!active.contains(id)) return false;
    py::object rec = active[id];
    rec.attr("status") = status;
    rec.attr("end_time") = korvane::wall_clock_obj();
    if (status.is(H.completed)) {
        rec.attr("result") = result;
    } else {
        rec.attr("error") = error;
    }
    py::dict completed = self.attr(KORVANE_NAME("completed_threads"));
    completed[id] = rec;
    // The record is filed in completed before it leaves active, so a lookup under the lock always
    // finds it in one map or the other.
    if (PyDict_DelItem(active.ptr(), id.ptr()) != 0) throw py::error_already_set();
    // A manager without _settled yet simply skips the wake-up.
    py::object notifier = py::getattr(self, "_settled", py::none());
    if (!notifier.is_none()) notifier.cast<Notifier &>().notify();
    return true;
}

std::string float_text(py::handle x) { return korvane::str_of(py::float_(py::reinterpret_borrow<py::object>(x))); }

namespace {

// Checks active first, then completed. It gives None for an unknown id or one already removed by
// cleanup.
py::object get_task_status(py::object self, py::object id) {
    PyLockGuard g(lock_of(self));
    py::dict active = self.attr(KORVANE_NAME("active_threads"));
    if (active.contains(id)) return active[id];
    py::dict completed = self.attr(KORVANE_NAME("completed_threads"));
    if (completed.contains(id)) return completed[id];
    return py::none();
}

// Only settles the record as CANCELLED and never stops the call. If the call is already running,
// it carries on, and its outcome is dropped because settle then finds no active record.
bool cancel_task(py::object self, py::object id) {
    {
        PyLockGuard g(lock_of(self));
        if (!settle(self, id, H.cancelled, py::none(), py::str("Task cancelled by user"))) return false;
    }
    // Logged after the lock is released.
    korvane::log_info(self.attr(KORVANE_NAME("logger")), "Cancelled task: " + korvane::str_of(id));
    return true;
}

py::list keys_of(py::handle map) { return py::list(map.attr("keys")()); }

// The generation is read before the maps are looked at. A task settling between the look and the
// wait moves the generation, so the wait returns at once instead of missing the wake-up.
py::list wait_for_all(py::object self, py::object timeout) {
    SettleWait w(self, timeout);
    for (;;) {
        std::uint64_t seen = w.notifier.current();
        py::list active_ids, completed_ids;
        {
            PyLockGuard g(lock_of(self));
            active_ids = keys_of(self.attr(KORVANE_NAME("active_threads")));
            completed_ids = keys_of(self.attr(KORVANE_NAME("completed_threads")));
        }
        // Returns the ids of completed records, including ones completed before this call.
        if (py::len(active_ids) == 0) return completed_ids;
        if (w.timed_out()) {
            korvane::log_warning(self.attr(KORVANE_NAME("logger")),
                                 "Timeout waiting for " + std::to_string(py::len(active_ids)) + " tasks");
            return completed_ids;
        }
        // closed at interpreter exit: answer what the last look found
        if (!w.notifier.wait(seen, 0.1)) return completed_ids;
    }
}

// The values are listed under the lock, so the list is a snapshot and later settles do not change
// it.
py::list values_of(py::object self, const char *map) {
    PyLockGuard g(lock_of(self));
    return py::list(self.attr(map).attr("values")());
}

// Drops completed records whose end_time is more than max_age seconds before now. For example,
// with max_age 3600, a record ended at 1000 is dropped at now 4700, since 3700 is greater than
// 3600. Records with a missing or zero end_time are kept. Ids are collected first and deleted
// afterwards, because a dict cannot change size while it is being iterated.
void cleanup_completed_tasks(py::object self, py::object max_age) {
    py::object now = korvane::wall_clock_obj();
    py::list expired;
    {
        PyLockGuard g(lock_of(self));
        py::dict completed = self.attr(KORVANE_NAME("completed_threads"));
        for (auto kv : completed) {
            py::object end = kv.second.attr("end_time");
            if (end.is_none() || !py::bool_(end)) continue;
            if (py::bool_(now - end > max_age)) expired.append(kv.first);
        }
        for (auto id : expired) {
            if (PyDict_DelItem(completed.ptr(), id.ptr()) != 0) throw py::error_already_set();
        }
    }
    if (py::len(expired) > 0) {
        korvane::log_debug(self.attr(KORVANE_NAME("logger")),
                           "Cleaned up " + std::to_string(py::len(expired)) + " old completed tasks");
    }
}

// Both maps are counted under one hold of the lock, so the totals agree with each other.
// status_counts is keyed by status value, for example {"running": 2, "completed": 5}. A status
// with no records is absent from it.
py::dict get_stats(py::object self) {
    size_t n_active, n_completed;
    py::dict counts;
    {
        PyLockGuard g(lock_of(self));
        py::dict active = self.attr(KORVANE_NAME("active_threads"));
        py::dict completed = self.attr(KORVANE_NAME("completed_threads"));
        n_active = py::len(active);
        n_completed = py::len(completed);
        for (py::dict map : {active, completed}) {
            for (auto kv : map) {
                py::object value = kv.second.attr("status").attr("value");
                counts[value] = counts.contains(value) ? py::int_(counts[value].cast<long>() + 1) : py::int_(1);
            }
        }
    }
    py::dict stats;
    stats["active_tasks"] = n_active;
    stats["completed_tasks"] = n_completed;
    stats["max_workers"] = self.attr(KORVANE_NAME("max_workers"));
    stats["status_counts"] = counts;
    stats["shutdown"] = self.attr(KORVANE_NAME("_shutdown"));
    return stats;
}

// A second call returns at once because _shutdown is already set. Active tasks are cancelled
// through cancel_task, which marks their records only. The pool then stops taking calls, and with
// wait the outstanding calls get up to timeout seconds.
void shutdown(py::object self, bool wait, py::object timeout) {
    own(self);
    if (py::bool_(self.attr(KORVANE_NAME("_shutdown")))) return;
    self.attr(KORVANE_NAME("_shutdown")) = true;
    py::object logger = self.attr(KORVANE_NAME("logger"));
    korvane::log_info(logger, "Shutting down ThreadManager...");
    py::list ids;
    {
        PyLockGuard g(lock_of(self));
        ids = keys_of(self.attr(KORVANE_NAME("active_threads")));
    }
    for (auto id : ids) self.attr(KORVANE_NAME("cancel_task"))(id);
    // the pool's own shutdown cannot bound its wait: stop intake here and wait
    // for the outstanding calls ourselves, within `timeout`
    py::list pending(self.attr(KORVANE_NAME("_futures")));
    self.attr(KORVANE_NAME("executor")).attr("shutdown")(py::arg("wait") = false);
    if (wait && py::len(pending) > 0) {
        py::object waited =
            korvane::imp("concurrent.futures").attr("wait")(pending, py::arg("timeout") = timeout);
        // For example, a 30 second timeout with 2 calls still running logs a warning that names
        // 30.0 and 2.
        size_t left = py::len(waited.attr("not_done"));
        if (left > 0) {
            korvane::log_warning(logger, "ThreadManager shutdown stopped waiting after " + float_text(timeout) +
                                             " seconds with " + std::to_string(left) + " tasks still running");
        }
    }
    korvane::log_info(logger, "ThreadManager shutdown complete");
}

}  // namespace

void init_control(py::dict ns) {
    using korvane::method;
    ns["get_task_status"] = method("get_task_status", &get_task_status, py::arg("self"), py::arg("thread_id"));
    ns["cancel_task"] = method("cancel_task", &cancel_task, py::arg("self"), py::arg("thread_id"));
    ns["wait_for_all"] = method("wait_for_all", &wait_for_all, py::arg("self"), py::arg("timeout") = py::none());
    ns["get_active_tasks"] = method(
        "get_active_tasks", [](py::object self) { return values_of(self, "active_threads"); }, py::arg("self"));
    ns["get_completed_tasks"] = method(
        "get_completed_tasks", [](py::object self) { return values_of(self, "completed_threads"); },
        py::arg("self"));
    ns["cleanup_completed_tasks"] = method("cleanup_completed_tasks", &cleanup_completed_tasks, py::arg("self"),
                                           py::arg("max_age") = 3600.0);
    ns["get_stats"] = method("get_stats", &get_stats, py::arg("self"));
    ns["shutdown"] = method("shutdown", &shutdown, py::arg("self"), py::arg("wait") = true,
                            py::arg("timeout") = 30.0);
}

}  // namespace worker_pool
