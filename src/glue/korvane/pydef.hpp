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

}  // namespace korvane
