// `from <module> import a, b` from C++, absolute or relative to the package of
// the importing extension module, raising ImportError exactly where the
// statement would (a missing module or a missing name).
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>

namespace korvane {

// level 0: absolute; level n: relative as `from <n dots><module> import ...`
// seen from module `m` (level 2 from korvane_ai.modules.x is korvane_ai).
py::list import_names(py::module_ m, int level, const char *module, std::initializer_list<const char *> names);

// True when the pending Python error is an ImportError (ModuleNotFoundError included).
bool is_import_error(py::error_already_set &e);

}  // namespace korvane
