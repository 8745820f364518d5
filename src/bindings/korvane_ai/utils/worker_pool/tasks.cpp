// ThreadManager: construction, submission, execution, time-out watching, results.
#include "worker_pool.hpp"

#include "korvane/process.hpp"

#include <algorithm>
#include <cmath>

namespace worker_pool {

namespace {

using korvane::PyLockGuard;

void init(py::object self, py::object max_workers, py::object default_timeout) {
    self.attr("logger") = H.module.attr("get_logger")(H.module.attr("__name__"));
    self.attr("max_workers") = max_workers;
    self.attr("default_timeout") = py::float_(default_timeout);
    self.attr("executor") = korvane::imp("concurrent.futures")
                                .attr("ThreadPoolExecutor")(py::arg("max_workers") = max_workers,
                                                            py::arg("thread_name_prefix") = "korvane-worker");
    self.attr("active_threads") = py::dict();
    self.attr("completed_threads") = py::dict();
    self.attr("_lock") = korvane::imp("threading").attr("RLock")();
    self.attr("_shutdown") = false;
    // calls handed to the pool and not yet ended, so shutdown can bound its wait
    self.attr("_futures") = py::set();
    self.attr("_settled") = H.Notifier();
    korvane::own(self);  // what the lines above made serves this process only
    // exit hooks (this process's only) run last-registered first: shutdown, then the
    // closing of the waits and monitors, which must be over before the interpreter finalises
    korvane::at_exit(self.attr("_close_waits"));
    korvane::at_exit(self.attr("shutdown"));
}

// Longer time-outs (infinity included) mean no time-out: nothing would ever
// reach them, and the clock arithmetic stays in range.
constexpr double no_limit = 1e9;

// A time-out in seconds: a real number; NaN is refused as Python's waits refuse it.
double seconds(py::handle timeout) {
    double t = korvane::require_number(timeout, "timeout");
    if (std::isnan(t)) throw py::value_error("Invalid value NaN (not a number)");
    return t;
}

// The task's call with the bookkeeping around it; the outcome becomes the job's.
py::object execute(py::handle self, py::object id, py::object func, py::tuple args, py::dict kwargs) {
    py::object logger = self.attr(KORVANE_NAME("logger"));
    std::string sid = korvane::str_of(id);
    try {
        {
            PyLockGuard g(lock_of(self));
            py::dict active = self.attr(KORVANE_NAME("active_threads"));
            if (active.contains(id)) active[id].attr("status") = H.running;
        }
        py::object value = func(*args, **kwargs);
        // each outcome is logged before its record settles: whoever sees the outcome finds its line
        korvane::log_debug(logger, "Task completed: " + sid);
        {
            PyLockGuard g(lock_of(self));
            settle(self, id, H.completed, value, py::none());
        }
        return value;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts pass unfiled
        py::str text(e.value());
        korvane::log_error(logger, "Task failed: " + sid + " - " + text.cast<std::string>());
        {
            PyLockGuard g(lock_of(self));
            settle(self, id, H.failed, py::none(), text);
        }
        throw;
    }
}

py::object submit_task_impl(py::object self, py::object task_func, py::object task_name, py::object timeout,
                            py::args args, py::kwargs kwargs) {
    own(self);
    if (py::bool_(self.attr(KORVANE_NAME("_shutdown")))) {
        korvane::raise(korvane::builtin("RuntimeError"), "ThreadManager is shutdown");
    }
    double now = korvane::wall_clock();
    std::string base = korvane::str_of(task_name) + "_" + std::to_string((long long)std::trunc(now * 1000.0));
    py::object resolved = (!timeout.is_none() && py::bool_(timeout)) ? py::object(py::float_(seconds(timeout)))
                                                                     : self.attr(KORVANE_NAME("default_timeout"));
    py::str id;
    {
        PyLockGuard g(lock_of(self));
        py::dict active = self.attr(KORVANE_NAME("active_threads"));
        py::dict completed = self.attr(KORVANE_NAME("completed_threads"));
        // same name in the same millisecond: a suffix keeps every record reachable
        std::string candidate = base;
        for (long n = 1; active.contains(candidate) || completed.contains(candidate); ++n) {
            candidate = base + "_" + std::to_string(n);
        }
        id = py::str(candidate);
        active[id] = H.ThreadInfo(py::arg("thread_id") = id, py::arg("name") = task_name,
                                  py::arg("status") = H.idle, py::arg("start_time") = korvane::wall_clock_obj(),
                                  py::arg("timeout") = resolved);
    }
    py::object job = py::cpp_function([self, id, task_func, args, kwargs]() {
        return execute(self, id, task_func, args, kwargs);
    });
    py::object future;
    try {
        future = self.attr(KORVANE_NAME("executor")).attr("submit")(job);
    } catch (py::error_already_set &e) {
        // the pool refused the call: settle the record so nobody waits on it
        if (e.matches(PyExc_Exception)) {
            PyLockGuard g(lock_of(self));
            settle(self, id, H.failed, py::none(), py::str(e.value()));
        }
        throw;
    }
    py::set futures = self.attr(KORVANE_NAME("_futures"));
    futures.add(future);
    py::object settled = self.attr(KORVANE_NAME("_settled"));
    future.attr("add_done_callback")(py::cpp_function([futures, settled](py::object f) {
        futures.attr("discard")(f);
        settled.cast<Notifier &>().notify();  // wakes the task's monitor
    }));
    py::object thread = korvane::imp("threading").attr("Thread")(
        py::arg("target") = self.attr(KORVANE_NAME("_monitor_task")),
        py::arg("args") = py::make_tuple(id, future, resolved),
        py::arg("name") = py::str("korvane-monitor-" + id.cast<std::string>()), py::arg("daemon") = true);
    thread.attr("start")();
    korvane::log_debug(self.attr(KORVANE_NAME("logger")),
                       "Submitted task: " + korvane::str_of(task_name) + " (ID: " + id.cast<std::string>() + ")");
    return id;
}

void monitor_task(py::object self, py::object id, py::object future, py::object timeout) {
    using Clock = Notifier::Clock;
    own(self);
    py::object settled = self.attr(KORVANE_NAME("_settled"));
    Notifier &n = settled.cast<Notifier &>();
    Notifier::Inside inside(n);
    double t = seconds(timeout);
    bool limited = t < no_limit;
    Clock::time_point deadline = Clock::now();
    if (limited && t > 0) deadline += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    py::object done = future.attr("done");
    for (;;) {
        std::uint64_t seen = n.current();
        if (py::bool_(done())) return;  // any outcome in time: nothing to do
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline) break;
        // the end of our own calls wakes us; a look every second covers any other future
        Clock::time_point next = now + std::chrono::seconds(1);
        if (!n.wait_until(seen, true, limited ? std::min(next, deadline) : next)) return;  // interpreter exit
    }
    korvane::log_warning(self.attr(KORVANE_NAME("logger")), "Task timed out: " + korvane::str_of(id));
    {
        PyLockGuard g(lock_of(self));
        settle(self, id, H.cancelled, py::none(),
               py::str("Task timed out after " + float_text(timeout) + " seconds"));
    }
    future.attr("cancel")();
}

py::object get_task_result(py::object self, py::object id, bool wait, py::object timeout) {
    std::string sid = korvane::str_of(id);
    SettleWait w(self, timeout);
    for (;;) {
        std::uint64_t seen = w.notifier.current();
        py::object status, result, error;
        {
            // one hold: status and result/error are read as of one moment
            PyLockGuard g(lock_of(self));
            py::object rec = self.attr(KORVANE_NAME("get_task_status"))(id);
            if (rec.is_none()) throw py::value_error("Task " + sid + " not found");
            status = rec.attr("status");
            result = rec.attr("result");
            error = rec.attr("error");
        }
        if (status.is(H.completed)) return result;
        if (status.is(H.failed)) {
            korvane::raise(korvane::builtin("RuntimeError"), "Task failed: " + korvane::str_of(error));
        }
        if (status.is(H.cancelled)) {
            korvane::raise(korvane::builtin("RuntimeError"), "Task cancelled: " + korvane::str_of(error));
        }
        if (!wait) korvane::raise(korvane::builtin("RuntimeError"), "Task " + sid + " is still running");
        if (w.timed_out()) {
            korvane::raise(korvane::builtin("TimeoutError"), "Timeout waiting for task " + sid);
        }
        // closed at interpreter exit: answer as a look without waiting does
        if (!w.notifier.wait(seen, 0.1)) {
            korvane::raise(korvane::builtin("RuntimeError"), "Task " + sid + " is still running");
        }
    }
}

}  // namespace

void init_tasks(py::dict ns) {
    using korvane::method;
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("max_workers") = 4,
                            py::arg("default_timeout") = 300.0);
    ns["submit_task"] = method("submit_task", &submit_task_impl, py::arg("self"), py::arg("task_func"),
                               py::arg("task_name"), py::arg("timeout") = py::none());
    ns["_execute_task"] = method(
        "_execute_task",
        [](py::object self, py::object id, py::object func, py::args args, py::kwargs kwargs) {
            return execute(self, id, func, args, kwargs);
        },
        py::arg("self"), py::arg("thread_id"), py::arg("task_func"));
    ns["_monitor_task"] = method("_monitor_task", &monitor_task, py::arg("self"), py::arg("thread_id"),
                                 py::arg("future"), py::arg("timeout"));
    ns["_close_waits"] = method(
        "_close_waits",
        [](py::object self) {
            own(self);
            py::object settled = py::getattr(self, "_settled", py::none());
            if (!settled.is_none()) settled.cast<Notifier &>().close(10.0);
        },
        py::arg("self"));
    ns["get_task_result"] = method("get_task_result", &get_task_result, py::arg("self"), py::arg("thread_id"),
                                   py::arg("wait") = true, py::arg("timeout") = py::none());
}

}  // namespace worker_pool
