// Methods written against the C API for the few hot paths where pybind11's
// dispatch (argument loaders, overload chain, casts) costs more than the work:
// a METH_FASTCALL | METH_KEYWORDS function bound like a `def` in a class body.
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>

namespace korvane {

using FastFn = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Puts a method descriptor on `cls` (after the class is made: the descriptor names its class), as
// list.append is one: `obj.name(...)` calls it without creating a bound method.  `doc` may start with
// a text signature ("name($self, /, a, *, b=None)\n--\n\n..."), which inspect.signature reads.
void add_fast_method(py::handle cls, const char *name, FastFn fn, const char *doc);

// Runs `body` (returning a new reference or throwing) inside a C entry point:
// C++ and pybind11 exceptions become the Python exception their translators
// give (the module's own translators first).
template <typename F>
PyObject *fast_call(F &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The arguments of a fast method (self apart) bound as a Python function binds
// them: `names` in order, the first `npos` of them positional-or-keyword and
// the rest keyword-only, each absent one left null.  Raises the TypeError
// Python raises for a surplus, duplicate or unknown argument or a missing
// required one (`required` counts the leading required names).
void bind_args(const char *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               std::initializer_list<const char *> names, size_t npos, size_t required, PyObject **out);

}  // namespace korvane
