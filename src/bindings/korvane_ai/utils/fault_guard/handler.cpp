// ErrorHandler: classification, logging, counting, history, the stop rule.
#include "fault_guard.hpp"

#include <string_view>
#include <vector>

namespace fault_guard {

namespace {

using korvane::PyLockGuard;

// Lowercasing is done by Python's str.lower, and the result is then cast to a std::string.
std::string lower_text(py::handle value) { return py::str(value).attr("lower")().cast<std::string>(); }

// Only the bare __name__ of the type is used, without its module.
std::string class_name(py::handle error) { return korvane::str_of(py::type::handle_of(error).attr("__name__")); }

// This is a plain substring test. For example, "threadpooltimeout" matches "thread".
bool has_any(const std::string &text, const std::vector<std::string_view> &words) {
    for (auto w : words) {
        if (text.find(w) != std::string::npos) return true;
    }
    return false;
}

// Only the class name is checked, in the order critical, high, medium, and the first hit wins. For
// example, "FatalIOError" gives critical, and "ValueError" matches nothing and gives low.
py::object detect_severity(py::object, py::object error) {
    std::string name = lower_text(py::str(class_name(error)));
    if (has_any(name, {"critical", "fatal", "panic"})) return py::reinterpret_borrow<py::object>(H.critical);
    if (has_any(name, {"high", "severe", "serious"})) return py::reinterpret_borrow<py::object>(H.high);
    if (has_any(name, {"medium", "moderate"})) return py::reinterpret_borrow<py::object>(H.medium);
    return py::reinterpret_borrow<py::object>(H.low);
}

// Both the class name and the message are checked against each group in the listed order, and the
// first group with a hit wins. For example, a TimeoutError whose message mentions a lock gives
// THREAD, because that group comes before NETWORK.
py::object detect_category(py::object, py::object error) {
    std::string name = lower_text(py::str(class_name(error)));
    std::string message = lower_text(error);
    struct Group {
        std::vector<std::string_view> words;
        const char *category;
    };
    // The table is static, so it is built only on the first call.
    static const std::vector<Group> groups = {
        {{"import", "module", "package"}, "IMPORT"},
        {{"memory", "outofmemory", "memoryerror"}, "MEMORY"},
        {{"thread", "concurrent", "lock"}, "THREAD"},
        {{"trade", "order", "position", "balance"}, "TRADING"},
        {{"model", "neural", "tensor", "gradient"}, "MODEL"},
        {{"config", "setting", "parameter"}, "CONFIGURATION"},
        {{"network", "connection", "timeout", "http"}, "NETWORK"},
        {{"validation", "invalid", "format"}, "VALIDATION"},
    };
    for (const auto &g : groups) {
        if (has_any(name, g.words) || has_any(message, g.words)) {
            return py::reinterpret_borrow<py::object>(category(g.category));
        }
    }
    return py::reinterpret_borrow<py::object>(H.unknown);
}

// Look `value` up in an enumeration (member or value text); null when it is neither.
py::object enum_lookup(py::handle enum_cls, py::handle value) {
    try {
        // Calling the enum class accepts a member or a value. Only ValueError means "not a member"
        // and gives a null object; any other error propagates.
        return enum_cls(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
}

// A FrameworkError already says how bad it is and where it belongs.
py::object own_field(py::handle error, const char *field, py::handle enum_cls) {
    // A null result makes handle_error fall back to detection.
    if (!py::isinstance(error, H.FrameworkError) || !py::hasattr(error, field)) return py::object();
    return enum_lookup(enum_cls, error.attr(field));
}

void log_error(py::object self, py::object info) {
    py::object logger = self.attr(KORVANE_NAME("logger"));
    // The logged context is the "context" entry of the info's context map, or "unknown" when that
    // entry is absent.
    py::object ctx = info.attr("context").attr("get")("context", "unknown");
    std::string line = "Error in " + korvane::str_of(ctx) + ": " + korvane::str_of(info.attr("message"));
    py::object sev = info.attr("severity");
    // Members are compared by identity. Any other value, including a string, is logged at info
    // level.
    if (sev.is(H.critical)) {
        korvane::log_critical(logger, line);
    } else if (sev.is(H.high)) {
        korvane::log_error(logger, line);
    } else if (sev.is(H.medium)) {
        korvane::log_warning(logger, line);
    } else {
        korvane::log_info(logger, line);
    }
    py::object trace = info.attr("stack_trace");
    // A stack trace is logged at debug level only for high or critical errors and only when it is
    // non-empty.
    if ((sev.is(H.high) || sev.is(H.critical)) && !trace.is_none() && py::bool_(trace)) {
        korvane::log_debug(logger, "Stack trace: " + korvane::str_of(trace));
    }
}

py::object handle_error(py::object self, py::object error, py::object context, py::object sev, py::object cat) {
    // An explicit argument wins first, then the error's own field, then detection. Detection is
    // called through self, so methods that replace _detect_severity or _detect_category take
    // effect.
    if (sev.is_none()) sev = own_field(error, "severity", H.ErrorSeverity);
    if (!sev) sev = self.attr(KORVANE_NAME("_detect_severity"))(error);
    if (cat.is_none()) cat = own_field(error, "category", H.ErrorCategory);
    if (!cat) cat = self.attr(KORVANE_NAME("_detect_category"))(error);
    // A category given as text is turned into its member, and text that matches no member becomes
    // UNKNOWN. A severity given as text is not converted.
    if (py::isinstance<py::str>(cat)) {
        cat = enum_lookup(H.ErrorCategory, cat);
        if (!cat) cat = py::reinterpret_borrow<py::object>(H.unknown);
    }
    // the trace of the exception this thread is handling, if any
    py::object trace = py::none();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // PyErr_GetExcInfo hands back new references, which are dropped at once. Only the fact that an
    // exception is being handled is kept.
    PyErr_GetExcInfo(&type, &value, &tb);
    bool handling = value != nullptr && value != Py_None;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // format_exc describes the exception this thread is currently handling, which need not be
    // `error`.
    if (handling) trace = korvane::imp("traceback").attr("format_exc")();
    py::dict ctx;
    ctx["context"] = context;
    py::object info = H.ErrorInfo(class_name(error), py::str(error), sev, cat, H.datetime.attr("now")(), ctx, trace);
    self.attr(KORVANE_NAME("_log_error"))(info);
    // The key is the error type, an underscore, and the category's value, so counts are kept per
    // type and category pair.
    py::str key(korvane::str_of(info.attr("error_type")) + "_" + korvane::str_of(cat.attr("value")));
    {
        // The lock covers only counts and history. Logging, recovery and callbacks run outside it.
        PyLockGuard g(lock_of(self));
        py::dict counts = self.attr(KORVANE_NAME("error_counts"));
        counts[key] = py::int_(counts.contains(key) ? counts[key].cast<long long>() + 1 : 1);
        py::list history = self.attr(KORVANE_NAME("error_history"));
        history.append(info);
        // Each call trims at most one entry, the oldest. For example, with a limit of 100, the
        // 101st append removes index 0.
        if (py::int_(py::len(history)) > self.attr(KORVANE_NAME("max_error_history"))) {
            if (PySequence_DelItem(history.ptr(), 0) != 0) throw py::error_already_set();
        }
    }
    // Recovery and callbacks run after the count is updated, so they see the new count.
    self.attr(KORVANE_NAME("_execute_recovery_strategies"))(info);
    self.attr(KORVANE_NAME("_execute_callbacks"))(info);
    // Once a key reaches the limit, each later call for that key logs and raises again.
    if (py::bool_(self.attr(KORVANE_NAME("_should_stop_execution"))(key))) {
        korvane::log_critical(self.attr(KORVANE_NAME("logger")),
                              "Too ma " + key.cast<std::string>() + " errors, stopping execution");
        if (!PyExceptionInstance_Check(error.ptr())) throw py::type_error("exceptions must derive from BaseException");
        // The caller's exception object itself is raised. An argument that is not an exception
        // instance gives a TypeError instead.
        korvane::raise_instance(py::type::handle_of(error), error);  // the caller's own exception, unchanged
    }
    return info;
}

// The lock is taken here separately, after handle_error has released it. With the limit of 10, the
// tenth error under one key is the first to stop.
bool should_stop(py::object self, py::object key) {
    PyLockGuard g(lock_of(self));
    py::dict counts = self.attr(KORVANE_NAME("error_counts"));
    return counts.contains(key) && counts[key].cast<long long>() >= 10;
}

}  // namespace

// Fills the ErrorHandler class namespace with the handling, detection and logging methods, each
// under its Python name.
void init_handler(py::dict ns) {
    using korvane::method;
    ns["handle_error"] = method("handle_error", &handle_error, py::arg("self"), py::arg("error"), py::arg("context"),
                                py::arg("severity") = py::none(), py::arg("category") = py::none(),
                                "Handle an error: classify, log, count and record it, then run recovery.");
    ns["_detect_severity"] = method("_detect_severity", &detect_severity, py::arg("self"), py::arg("error"),
                                    "Detect error severity from the exception's class name.");
    ns["_detect_category"] = method("_detect_category", &detect_category, py::arg("self"), py::arg("error"),
                                    "Detect error category from the exception's class name and message.");
    ns["_log_error"] = method("_log_error", &log_error, py::arg("self"), py::arg("error_info"),
                              "Log an error at the level of its severity.");
    ns["_should_stop_execution"] = method("_should_stop_execution", &should_stop, py::arg("self"),
                                          py::arg("error_key"), "Whether an error key has repeated too often.");
}

}  // namespace fault_guard
