// korvane_ai.utils.worker_pool: named tasks on a pool of worker threads, one
// record per task, a time-out monitor per task, one process-wide manager.
#include "worker_pool.hpp"
#include "korvane/pysig.hpp"

namespace worker_pool {
// The module's shared handles: the status members, the record and notifier classes, and the module
// itself.
Handles H;
}

using namespace worker_pool;

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Thread manager: runs named tasks on a worker pool and keeps their records.";
    H.module = m;
    korvane::bind_get_logger(m);
    // Each manager builds its _Notifier through this handle. module_local keeps the binding
    // private to this extension.
    H.Notifier = korvane::leak(py::class_<Notifier>(m, "_Notifier", py::module_local()).def(py::init<>()));

    py::list statuses;
    // Each member's value is its name in lower case, for example RUNNING with "running".
    for (const char *name : {"IDLE", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"}) {
        std::string value = name;
        for (auto &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        statuses.append(py::make_tuple(name, value));
    }
    py::object status = korvane::make_enum(m, "ThreadStatus", statuses);
    status.attr("__doc__") = "State of a task.";
    // The task code tells outcomes apart with identity checks against these exact members, such as
    // status.is(H.completed).
    H.idle = korvane::leak(status.attr("IDLE"));
    H.running = korvane::leak(status.attr("RUNNING"));
    H.completed = korvane::leak(status.attr("COMPLETED"));
    H.failed = korvane::leak(status.attr("FAILED"));
    H.cancelled = korvane::leak(status.attr("CANCELLED"));

    py::object any = korvane::imp("typing").attr("Any");
    py::object opt_float = korvane::imp("typing").attr("Optional")[korvane::builtin("float")];
    py::object opt_str = korvane::imp("typing").attr("Optional")[korvane::builtin("str")];
    py::list fields;
    // end_time, result and error stay None until settle fills them. timeout holds the resolved
    // seconds for the task.
    fields.append(korvane::dc_field("thread_id", korvane::builtin("str")));
    fields.append(korvane::dc_field("name", korvane::builtin("str")));
    fields.append(korvane::dc_field("status", status));
    fields.append(korvane::dc_field("start_time", korvane::builtin("float")));
    fields.append(korvane::dc_field("end_time", opt_float, py::none()));
    fields.append(korvane::dc_field("result", any, py::none()));
    fields.append(korvane::dc_field("error", opt_str, py::none()));
    fields.append(korvane::dc_field("timeout", opt_float, py::none()));
    py::dict info_ns;
    info_ns["__doc__"] = "Record of one submitted task.";
    H.ThreadInfo = korvane::leak(korvane::make_dataclass(m, "ThreadInfo", fields, info_ns));

    py::dict ns;
    ns["__doc__"] = "Runs named tasks on a pool of worker threads, watching each task's time-out.";
    // Task methods and control methods go into the same namespace, which becomes ThreadManager.
    init_tasks(ns);
    init_control(ns);
    // read directly in a forked child, it is the child's pool, as every method's
    ns["executor"] = korvane::owned_property("executor", &take_over, "The pool of worker threads serving this process.");
    korvane::new_class(m, "ThreadManager", py::make_tuple(), ns);

    // the process-wide manager; its constructor registers its exit hook
    m.attr("_worker_pool") = m.attr("ThreadManager")();

    // A bare handle is captured, which the module object outlives.
    py::handle mod = H.module;
    m.def("get_worker_pool", [mod]() {
              py::object pool = mod.attr("_worker_pool");
              // Its pool and lock are taken over here, before a child process reaches them
              // directly.
              own(pool);  // in a forked child, ready for direct use of its pool and lock too
              return pool;
          },
          "Get the global thread manager instance.");
    m.def(
        "submit_task",
        [mod](py::object task_func, py::object task_name, py::object timeout, py::args args, py::kwargs kwargs) {
            // Positional and keyword arguments after timeout are handed to the task function.
            return mod.attr("_worker_pool").attr("submit_task")(task_func, task_name, timeout, *args, **kwargs);
        },
        py::arg("task_func"), py::arg("task_name"), py::arg("timeout") = py::none(),
        "Submit a task to the global thread manager.");
    m.def(
        "get_task_result",
        [mod](py::object thread_id, py::object wait, py::object timeout) {
            return mod.attr("_worker_pool").attr("get_task_result")(thread_id, wait, timeout);
        },
        py::arg("thread_id"), py::arg("wait") = true, py::arg("timeout") = py::none(),
        "Get a task result from the global thread manager.");
    m.def(
        "wait_for_all",
        [mod](py::object timeout) { return mod.attr("_worker_pool").attr("wait_for_all")(timeout); },
        py::arg("timeout") = py::none(), "Wait for all tasks of the global thread manager.");
    // Adds the parameter lists that pybind11 leaves out for these functions.
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
