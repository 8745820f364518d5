/*
 * Implements the exact-type checks. kind_name and is_exact map each Kind to its type name and to
 * its CPython exact check; require combines them with the None allowance; raise_arg_type builds
 * the one TypeError message they all share. require_number accepts whatever PyFloat_AsDouble
 * converts, except None, str and bytes.
 */
#include "korvane/checks.hpp"

#include <string>

namespace korvane {

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::Str: return "str";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        case Kind::Tuple: return "tuple";
    }
    // Reached only if a value outside the listed enumerators is cast to Kind.
    return "object";
}

void raise_arg_type(const char *arg, const char *expected, py::handle got) {
    // Each %.200s caps its inserted text at 200 characters.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
                 Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

bool is_exact(py::handle obj, Kind kind) {
    PyObject *o = obj.ptr();
    switch (kind) {
        case Kind::Str: return PyUnicode_CheckExact(o);
        case Kind::List: return PyList_CheckExact(o);
        case Kind::Dict: return PyDict_CheckExact(o);
        case Kind::Int: return PyLong_CheckExact(o);
        case Kind::Float: return PyFloat_CheckExact(o);
        // bool cannot be subclassed, so PyBool_Check is already an exact check.
        case Kind::Bool: return PyBool_Check(o);
        case Kind::Tuple: return PyTuple_CheckExact(o);
    }
    return false;
}

void require(py::handle obj, Kind kind, const char *arg, bool allow_none) {
    if (allow_none && obj.is_none()) return;
    if (!is_exact(obj, kind)) raise_arg_type(arg, kind_name(kind), obj);
}

double require_number(py::handle obj, const char *arg) {
    PyObject *o = obj.ptr();
    if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o)) raise_arg_type(arg, "float", obj);
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid converted value, so only PyErr_Occurred tells a failure apart from it.
    if (v == -1.0 && PyErr_Occurred()) {
        // An int beyond the float range is a number all the same: float(v)'s OverflowError.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        raise_arg_type(arg, "float", obj);
    }
    return v;
}

}  // namespace korvane
