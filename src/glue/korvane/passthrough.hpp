// A module entry point whose import fails with the body's own exception.
//
// PYBIND11_MODULE turns every failure of the module body into
// ImportError("initialization failed"); a module whose import must fail the
// way a Python module would (for example with the RuntimeError of a broken
// dependency) is declared with KORVANE_MODULE_PASSTHROUGH(name, m) { ... }
// instead, with the same body.
#pragma once

#include <pybind11/pybind11.h>

#define KORVANE_MODULE_PASSTHROUGH(name, variable)                                        \
    PYBIND11_MODULE_PYINIT(name)                                                          \
    static void PYBIND11_CONCAT(korvane_body_, name)(::pybind11::module_ &);              \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                            \
        try {                                                                             \
            ::pybind11::detail::ensure_internals();                                       \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);             \
            PYBIND11_CONCAT(korvane_body_, name)(m);                                      \
            return 0;                                                                     \
        } catch (::pybind11::error_already_set & e) {                                     \
            e.restore();                                                                  \
            return -1;                                                                    \
        } catch (const std::exception &e) {                                               \
            PyErr_SetString(PyExc_ImportError, e.what());                                 \
            return -1;                                                                    \
        }                                                                                 \
    }                                                                                     \
    void PYBIND11_CONCAT(korvane_body_, name)(::pybind11::module_ & variable)
