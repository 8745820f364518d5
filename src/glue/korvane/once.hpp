// Python values made at their first use and kept for the process.
//
// Never `static py::handle x = <anything that calls into Python>`: the thread running a
// C++ static's initialiser holds the static's guard, and an import, an attribute lookup
// or even an allocation (through the garbage collector) can let go of the GIL inside
// it; a second thread then takes the GIL and waits on the guard, and neither goes on.
// KORVANE_ONCE keeps its value in pybind11's gil_safe_call_once_and_store, whose
// waiters wait without the GIL.  A failed first try raises and the next use tries again.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace korvane {

// An interned str, never released (for KORVANE_NAME and name tables).
inline pybind11::handle intern_kept(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw pybind11::error_already_set();
    return s;
}

// The pointer, or the pending Python error raised (for C API calls made once).
template <typename T>
T *or_raise(T *p) {
    if (p == nullptr) throw pybind11::error_already_set();
    return p;
}

}  // namespace korvane

// KORVANE_ONCE_AS(T, expr): a reference to the T that `expr` gives, evaluated by the first
// caller that passes this point (locals may be used) and kept, never destroyed.
#define KORVANE_ONCE_AS(T, ...)                                                                      \
    ([&]() -> T & {                                                                                  \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<T> korvane_once_;         \
        return korvane_once_.call_once_and_store_result([&]() -> T { return __VA_ARGS__; }).get_stored(); \
    }())

// KORVANE_ONCE(expr): a handle to the Python object that `expr` gives, made once, its
// reference kept for the process (no decref after the interpreter has gone).
#define KORVANE_ONCE(...) \
    KORVANE_ONCE_AS(::pybind11::handle, ::pybind11::object(__VA_ARGS__).release())

// An interned attribute or key name, made once per use site:
// obj.attr(KORVANE_NAME("cache")) skips building a new string at every call.
#define KORVANE_NAME(text) KORVANE_ONCE_AS(::pybind11::handle, ::korvane::intern_kept(text))
