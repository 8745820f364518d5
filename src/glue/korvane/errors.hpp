// Exception families as real Exception subclasses, and raising Python classes.
#pragma once

#include "korvane/pyclass.hpp"

namespace korvane {

// class <name>(*bases): plain subclass; extra namespace entries optional.
py::object exception_class(py::module_ m, const char *name, py::tuple bases, py::dict ns = py::dict());

// Raise an instance of `cls` built from (args...) and kwargs; never returns.
[[noreturn]] void raise_instance(py::handle cls, py::object instance);
[[noreturn]] void raise(py::handle cls, const std::string &message);

// Raise `cls(message)` with __cause__ set to the exception being handled.
[[noreturn]] void raise_from(py::handle cls, const std::string &message, py::error_already_set &cause);

// Text of an exception as str(e) gives it.
std::string error_text(py::error_already_set &e);
std::string error_text(const std::exception &e);

}  // namespace korvane
