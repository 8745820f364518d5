/*
 * Puts C API fast methods onto classes and binds their vectorcall arguments. add_fast_method wraps
 * a FastFn in a method descriptor on the class. Inside such a function, bind_args maps the
 * positional arguments and keyword names onto a fixed list of names, and raises Python's own
 * TypeErrors for calls that do not fit.
 */
#include "korvane/fastcall.hpp"


namespace korvane {

void add_fast_method(py::handle cls, const char *name, FastFn fn, const char *doc) {
    // the definition must outlive the descriptor: kept until process exit
    auto *def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc};
    // The descriptor is tied to this type; setattr installs it on the class, and the stolen
    // reference is released when the local object goes.
    PyObject *d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (d == nullptr) throw py::error_already_set();
    py::setattr(cls, name, py::reinterpret_steal<py::object>(d));
}

void bind_args(const char *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               std::initializer_list<const char *> names, size_t npos, size_t required, PyObject **out) {
    const char *const *n = names.begin();
    size_t count = names.size();
    for (size_t i = 0; i < count; ++i) out[i] = nullptr;
    // Example: npos 2, required 1, nargs 3 gives "takes from 2 to 3 positional arguments but 4
    // were given", each count raised by one for self.
    if (static_cast<size_t>(nargs) > npos) {
        // counted with self, as Python counts them
        if (required < npos)
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given", fn,
                         required + 1, npos + 1, nargs + 1);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given", fn, npos + 1,
                         npos == 0 ? "" : "s", nargs + 1);
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, n[i]) != 0) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
            throw py::error_already_set();
        }
        // A slot that is already filled means the name came both positionally and as a keyword.
        if (out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, n[i]);
            throw py::error_already_set();
        }
        // Keyword values follow the positional ones in args, so the k-th keyword's value is at
        // args[nargs + k].
        out[i] = args[nargs + k];
    }
    // Only the leading required names are checked; an absent optional name stays null for the
    // caller to default.
    for (size_t i = 0; i < required; ++i)
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fn, n[i]);
            throw py::error_already_set();
        }
}

}  // namespace korvane
