// Real Python functions with a written parameter list: the interpreter binds
// the arguments (its own TypeError texts, __defaults__, __kwdefaults__,
// inspect.signature) and the body forwards to a C++ callable.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>

namespace korvane {

// def <name>(<params>):
//     return _impl(<call>)
// `env` adds globals that `params` may use as default values (so the default
// object is the very object given, e.g. one shared list); `call` lists what is
// passed to `impl`, usually the parameter names.
py::object python_def(const char *name, const std::string &params, const std::string &call, py::object impl,
                      py::dict env = py::dict(), const char *doc = nullptr, py::object module_name = {});

// Runs the source of one generated function in `globals` (builtins and
// __name__ added) and returns the function called `name`.  The code's file
// name is the module's path ("korvane_ai/controller/service_core" for
// korvane_ai.controller.service_core), so log records and tracebacks made
// under the function name its module rather than "<string>".
py::object exec_def(const std::string &src, const char *name, py::dict globals, py::object module_name = {});

}  // namespace korvane
