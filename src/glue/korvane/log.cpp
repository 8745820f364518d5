/*
 * Wraps Python logging for C++ callers. Loggers come from the package's get_logger or from
 * logging.getLogger. Each log_* call hands a finished message to the logger method of that level.
 * log_enabled answers isEnabledFor from the logger's own per-level cache when the standard method
 * is in use, avoiding a Python call.
 */
#include "korvane/log.hpp"

namespace korvane {

py::object std_logger(const std::string &name) { return imp("logging").attr("getLogger")(name); }

py::object package_logger(const std::string &name) {
    try {
        return imp("korvane_ai.utils.logger").attr("get_logger")(name);
    } catch (py::error_already_set &e) {
        // Only an ImportError falls back to the standard logger; any other failure in the
        // package's module propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        return std_logger(name);
    }
}

// Pass the message as a %s argument so '%' in values is never a format directive.
static void emit(py::handle logger, const char *level, const std::string &msg) {
    logger.attr(level)(py::str(msg));
}

void log_debug(py::handle logger, const std::string &msg) { emit(logger, "debug", msg); }
void log_info(py::handle logger, const std::string &msg) { emit(logger, "info", msg); }
void log_warning(py::handle logger, const std::string &msg) { emit(logger, "warning", msg); }
void log_error(py::handle logger, const std::string &msg) { emit(logger, "error", msg); }
void log_critical(py::handle logger, const std::string &msg) { emit(logger, "critical", msg); }

bool log_enabled(py::handle logger, int level) {
    PyObject *standard = KORVANE_ONCE(imp("logging").attr("Logger").attr("__dict__")["isEnabledFor"]).ptr();
    PyObject *disabled_name = KORVANE_NAME("disabled").ptr(), *cache_name = KORVANE_NAME("_cache").ptr(),
             *method_name = KORVANE_NAME("isEnabledFor").ptr();
    // Logger.isEnabledFor: False when disabled, else the cached answer per level (every level change
    // anywhere clears the caches); a miss or another class asks the method itself.
    if (_PyType_Lookup(Py_TYPE(logger.ptr()), method_name) == standard) {
        // A failed attribute lookup leaves a null object and a pending error here; the fallback
        // below clears that error.
        py::object disabled = py::reinterpret_steal<py::object>(PyObject_GetAttr(logger.ptr(), disabled_name));
        py::object cache = py::reinterpret_steal<py::object>(PyObject_GetAttr(logger.ptr(), cache_name));
        if (disabled && cache && PyDict_CheckExact(cache.ptr())) {
            int off = PyObject_IsTrue(disabled.ptr());
            if (off < 0) throw py::error_already_set();
            if (off) return false;
            py::int_ key(level);
            PyObject *hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
            if (hit != nullptr) {
                int on = PyObject_IsTrue(hit);
                if (on < 0) throw py::error_already_set();
                return on != 0;
            }
            // PyDict_GetItemWithError returns null both on a miss and on an error; only a pending
            // error means the lookup itself failed.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        // Reached on a cache miss, or when an attribute was absent or the cache is not an exact
        // dict; any pending error is cleared before asking the method itself.
        PyErr_Clear();
    }
    return logger.attr("isEnabledFor")(level).cast<bool>();
}

std::string str_of(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace korvane
