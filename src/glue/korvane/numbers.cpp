/*
 * Converts Python values to C numbers with Python's own error types, and rewrites pybind11 cast
 * errors the same way. cast_error_as_python parses the pybind11 message for the Python source type
 * and the C++ target type. translate_cast_errors installs that as a module-local translator. The
 * integer helpers go through operator.index, so floats are rejected.
 */
#include "korvane/numbers.hpp"

#include <string>

namespace korvane {

namespace detail_numbers {

namespace {

py::object index_of(py::handle v) {
    PyObject *i = PyNumber_Index(v.ptr());  // TypeError: 'float' object cannot be interpreted as an integer
    if (i == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

}  // namespace

long long index_ll(py::handle v) {
    py::object i = index_of(v);
    long long x = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid result, so only a pending error marks a failure.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

unsigned long long index_ull(py::handle v) {
    py::object i = index_of(v);
    unsigned long long x = PyLong_AsUnsignedLongLong(i.ptr());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

void overflow(const char *c_type) {
    PyErr_Format(PyExc_OverflowError, "Python int too large to convert to %s", c_type);
    throw py::error_already_set();
}

}  // namespace detail_numbers

double to_double(py::handle v) {
    double x = PyFloat_AsDouble(v.ptr());  // TypeError: must be real number, not str
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

namespace {

// pybind11's text is "Unable to cast Python instance of type <class 'X'> to C++ type 'T'".
std::string between(const std::string &text, const std::string &mark, char end) {
    // Example: for "... of type <class 'numpy.int64'> to C++ type 'int'", the mark "to C++ type '"
    // with end '\'' gives "int"; a missing mark or end gives an empty string.
    size_t at = text.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    size_t stop = text.find(end, at);
    return stop == std::string::npos ? std::string() : text.substr(at, stop - at);
}

bool is_integer_type(const std::string &name) {
    if (name == "int") return true;
    // Names like numpy.int64 or numpy.uint8 contain "int"; numpy.longlong and numpy.ulonglong do
    // not, hence the suffix test.
    return name.starts_with("numpy.") && (name.find("int") != std::string::npos || name.ends_with("longlong"));
}

bool is_arithmetic(const std::string &cpp) {
    static const char *const names[] = {"bool", "char", "signed char", "unsigned char", "short", "unsigned short",
                                        "int", "unsigned int", "long", "unsigned long", "long long",
                                        "unsigned long long", "float", "double", "long double"};
    for (const char *n : names) {
        if (cpp == n) return true;
    }
    return false;
}

}  // namespace

PyObject *cast_error_as_python(const py::cast_error &e, std::string &text) {
    std::string what = e.what();
    std::string from = between(what, "of type <class '", '\'');
    std::string to = between(what, "to C++ type '", '\'');
    if (is_integer_type(from) && is_arithmetic(to)) {
        // an integer converts to any number type: only its size can fail
        text = "Python int too large to convert to C " + to;
        return PyExc_OverflowError;
    }
    // With no recognisable source type, the pybind11 text is kept as it stands; the answer is
    // TypeError either way.
    if (!from.empty()) {
        text = "expected a value convertible to C++ " + (to.empty() ? std::string("type") : to) + ", got '" + from + "'";
    } else {
        text = what;
    }
    return PyExc_TypeError;
}

void translate_cast_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // Rethrowing is how the exception_ptr is inspected; anything other than a cast_error
            // escapes the catch and goes on to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const py::cast_error &e) {
            std::string text;
            PyObject *type = cast_error_as_python(e, text);
            PyErr_SetString(type, text.c_str());
        }
    });
}

}  // namespace korvane
