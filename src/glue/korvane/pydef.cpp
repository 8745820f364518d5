#include "korvane/pydef.hpp"

#include <pybind11/eval.h>

namespace korvane {

py::object python_def(const char *name, const std::string &params, const std::string &call, py::object impl,
                      py::dict env, const char *doc, py::object module_name) {
    py::dict g;
    g["__builtins__"] = imp("builtins");
    for (auto kv : env) g[kv.first] = kv.second;
    g["_impl"] = impl;
    g["__name__"] = module_name ? module_name : py::str("korvane_ai");
    std::string src = "def " + std::string(name) + "(" + params + "):\n    return _impl(" + call + ")\n";
    py::exec(src, g);
    py::object f = g[name];
    if (doc != nullptr) f.attr("__doc__") = doc;
    return f;
}

}  // namespace korvane
