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

// One `from <module> import <names>` statement.
struct FromImport {
    const char *module;
    std::initializer_list<const char *> names;
};

// The statements in turn at `level` (as for import_names), then every name
// bound on `m` under its own name; nothing is bound when one of them fails.
void bind_imports(py::module_ m, int level, std::initializer_list<FromImport> imports);

// bind_imports, answering false instead of raising an ImportError.
bool try_bind_imports(py::module_ m, int level, std::initializer_list<FromImport> imports);

//     try:
//         from <level dots><module> import <names>    (each statement)
//     except ImportError:
//         from <module> import <names>                (its failure propagates)
void bind_imports_or_absolute(py::module_ m, int level, std::initializer_list<FromImport> imports);

}  // namespace korvane
