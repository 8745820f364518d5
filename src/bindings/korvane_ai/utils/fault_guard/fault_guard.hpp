// Shared declarations of the fault_guard module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/runtime.hpp"

namespace fault_guard {

struct Handles {
    py::handle module;
    py::handle ErrorSeverity, ErrorCategory, ErrorInfo, FrameworkError;
    py::handle low, medium, high, critical;  // ErrorSeverity members
    py::handle unknown;                      // ErrorCategory.UNKNOWN
    py::handle datetime;                     // datetime.datetime
};
extern Handles H;

py::handle severity(const char *name);  // ErrorSeverity member by name
py::handle category(const char *name);  // ErrorCategory member by name

// Create FrameworkError and its ten subclasses on the module.
void init_exceptions(py::module_ m);

// Fill the ErrorHandler class namespace.
void init_handler(py::dict ns);   // construction, handle_error, detection, logging
void init_registry(py::dict ns);  // strategies, callbacks, statistics, defaults

// The handler's lock, as this process's own: a forked child's first use gives
// it a fresh one, as a parent thread may have held the inherited one at the
// fork (registry.cpp).  The counts, history and registries stay the child's copy.
py::object lock_of(py::handle self);

}  // namespace fault_guard
