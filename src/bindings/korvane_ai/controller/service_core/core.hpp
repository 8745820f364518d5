// korvane_ai.controller.service_core: BaseController, the base of every
// controller of the service layer (answers, field checks, logging, formats).
#pragma once

#include "korvane/glue.hpp"
#include "korvane/service.hpp"

namespace core {

// Adds the operations of one group to the class namespace; every one is a real
// Python function (so the interpreter binds and names the arguments) whose body
// checks the argument types and forwards to C++.
void add_envelopes(py::handle module_name, py::dict ns);  // envelopes.cpp
void add_fields(py::handle module_name, py::dict ns);     // fields.cpp
void add_logs(py::handle module_name, py::dict ns);       // logs.cpp

}  // namespace core
