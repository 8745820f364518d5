/*
 * Builds exception classes and raises instances of Python classes from C++. Each raise first sets
 * the Python error indicator, then throws error_already_set so pybind11 carries the pending error
 * out to the caller. error_text gives the str(e) text of either kind of caught exception.
 */
#include "korvane/errors.hpp"

#include "korvane/numbers.hpp"

namespace korvane {

py::object exception_class(py::module_ m, const char *name, py::tuple bases, py::dict ns) {
    return new_class(m, name, bases, ns);
}

void raise_instance(py::handle cls, py::object instance) {
    PyErr_SetObject(cls.ptr(), instance.ptr());
    throw py::error_already_set();
}

void raise(py::handle cls, const std::string &message) { raise_instance(cls, cls(message)); }

void raise_from(py::handle cls, const std::string &message, py::error_already_set &cause) {
    py::object inst = cls(message);
    // The exception being handled becomes __cause__, so a traceback shows it as the direct cause
    // of the new one.
    inst.attr("__cause__") = cause.value();
    raise_instance(cls, inst);
}

std::string error_text(py::error_already_set &e) { return py::str(e.value()).cast<std::string>(); }

std::string error_text(const std::exception &e) {
    // a cast error reads as the TypeError / OverflowError the caller is given
    if (auto *cast = dynamic_cast<const py::cast_error *>(&e)) {
        std::string text;
        cast_error_as_python(*cast, text);
        return text;
    }
    return e.what();
}

}  // namespace korvane
