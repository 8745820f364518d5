/*
 * Turns generated Python source into real function objects: exec_def compiles and runs source
 * under a module name and returns one name from its globals, and python_def builds a one-line def
 * that forwards its parameters to the C++ callable `_impl`.
 */
#include "korvane/pydef.hpp"

#include <algorithm>

namespace korvane {

py::object exec_def(const std::string &src, const char *name, py::dict globals, py::object module_name) {
    py::object module = module_name ? module_name : py::str("korvane_ai");
    globals["__builtins__"] = imp("builtins");
    // The new function's __module__ is taken from this.
    globals["__name__"] = module;
    std::string file = py::str(module).cast<std::string>();
    // For example, "korvane_ai.db" becomes "korvane_ai/db", which tracebacks show as the file
    // name.
    std::replace(file.begin(), file.end(), '.', '/');
    py::object code = builtin("compile")(src, file, "exec");
    builtin("exec")(code, globals);
    return globals[name];
}

py::object python_def(const char *name, const std::string &params, const std::string &call, py::object impl,
                      py::dict env, const char *doc, py::object module_name) {
    py::dict g;
    for (auto kv : env) g[kv.first] = kv.second;
    // Set after the env copy, so `_impl` wins over an env entry of the same name.
    g["_impl"] = impl;
    std::string src = "def " + std::string(name) + "(" + params + "):\n    return _impl(" + call + ")\n";
    py::object f = exec_def(src, name, g, std::move(module_name));
    if (doc != nullptr) f.attr("__doc__") = doc;
    return f;
}

}  // namespace korvane
