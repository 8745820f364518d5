/*
 * Runs `from <module> import <names>` for an extension module, either relative to its package or
 * absolute. import_names hands __import__ a globals mapping that carries the module's name and
 * package, then reads each requested name off the result. bind_imports performs every statement
 * before binding any name. The two wrappers turn an ImportError into false, or into an absolute
 * retry.
 */
#include "korvane/relimport.hpp"

#include <string>
#include <vector>

namespace korvane {

py::list import_names(py::module_ m, int level, const char *module, std::initializer_list<const char *> names) {
    py::dict globals;
    py::str modname = m.attr("__name__");
    globals["__name__"] = modname;
    // An extension module's package is its parent, as for a .py module.
    globals["__package__"] = modname.attr("rpartition")(".")[py::int_(0)];
    // A non-empty fromlist makes __import__ return the named module itself rather than its
    // top-level package.
    py::list fromlist;
    for (const char *n : names) fromlist.append(n);
    py::object mod = builtin("__import__")(module, globals, py::none(), fromlist, level);
    py::list out;
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        // A missing name becomes the ImportError text that the import statement itself gives; any
        // other error propagates unchanged.
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            std::string from = py::str(mod.attr("__name__")).cast<std::string>();
            std::string msg = std::string("cannot import name '") + n + "' from '" + from + "'";
            PyErr_SetString(PyExc_ImportError, msg.c_str());
            throw py::error_already_set();
        }
        out.append(py::reinterpret_steal<py::object>(v));
    }
    return out;
}

bool is_import_error(py::error_already_set &e) { return e.matches(PyExc_ImportError); }

void bind_imports(py::module_ m, int level, std::initializer_list<FromImport> imports) {
    std::vector<py::list> found;
    // Every statement is imported before any name is bound, so one failure leaves m with none of
    // the names.
    for (const FromImport &f : imports) found.push_back(import_names(m, level, f.module, f.names));
    auto objects = found.begin();
    for (const FromImport &f : imports) {
        size_t i = 0;
        for (const char *n : f.names) m.attr(n) = (*objects)[i++];
        ++objects;
    }
}

bool try_bind_imports(py::module_ m, int level, std::initializer_list<FromImport> imports) {
    try {
        bind_imports(m, level, imports);
        return true;
    } catch (py::error_already_set &e) {
        if (!is_import_error(e)) throw;
    }
    return false;
}

void bind_imports_or_absolute(py::module_ m, int level, std::initializer_list<FromImport> imports) {
    if (!try_bind_imports(m, level, imports)) bind_imports(m, 0, imports);
}

}  // namespace korvane
