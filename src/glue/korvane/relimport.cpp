#include "korvane/relimport.hpp"

#include <string>

namespace korvane {

py::list import_names(py::module_ m, int level, const char *module, std::initializer_list<const char *> names) {
    py::dict globals;
    py::str modname = m.attr("__name__");
    globals["__name__"] = modname;
    // An extension module's package is its parent, as for a .py module.
    globals["__package__"] = modname.attr("rpartition")(".")[py::int_(0)];
    py::list fromlist;
    for (const char *n : names) fromlist.append(n);
    py::object mod = builtin("__import__")(module, globals, py::none(), fromlist, level);
    py::list out;
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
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

}  // namespace korvane
