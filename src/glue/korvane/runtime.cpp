/*
 * Holds a Python lock for a C++ scope, reads the wall clock through time.time, and binds
 * get_logger with a logging fallback. The guard calls acquire and release by name on the object.
 * unlock and the destructor share held_, so each acquire is released at most once.
 */
#include "korvane/runtime.hpp"

#include "korvane/numbers.hpp"

namespace korvane {

namespace {

void call_method(py::handle obj, py::handle name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (r == nullptr) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace

PyLockGuard::PyLockGuard(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    call_method(lock_, KORVANE_NAME("acquire"));
    // Set only after acquire returns; a throwing acquire leaves no object to destroy.
    held_ = true;
}

PyLockGuard::~PyLockGuard() {
    if (!held_) return;
    try {
        call_method(lock_, KORVANE_NAME("release"));
    } catch (py::error_already_set &e) {
        // A destructor may not throw, so a failed release is reported as unraisable.
        e.discard_as_unraisable("releasing a lock");
    }
}

void PyLockGuard::unlock() {
    if (!held_) return;
    // Cleared before the call, so even a failing release leaves the destructor nothing to do.
    held_ = false;
    call_method(lock_, KORVANE_NAME("release"));
}

py::object wall_clock_obj() {
    // the attribute is looked up each time so a patched time.time is honoured
    PyObject *r = PyObject_CallMethodNoArgs(KORVANE_ONCE(imp("time")).ptr(), KORVANE_NAME("time").ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

double wall_clock() { return to_double(wall_clock_obj()); }

py::object bind_get_logger(py::module_ m) {
    py::object fn;
    try {
        fn = imp("korvane_ai.utils.logger").attr("get_logger");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        fn = py::cpp_function([](const std::string &name) { return imp("logging").attr("getLogger")(name); },
                              py::name("get_logger"), py::arg("name"),
                              py::doc("Return the standard logging facility's logger of that name."));
    }
    m.attr("get_logger") = fn;
    return fn;
}

}  // namespace korvane
