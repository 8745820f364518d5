// Request values the database can hold, checked where the web framework
// validates a request, and a validation answer that renders whatever the
// client sent.
#include "korvane/web.hpp"
#include "korvane/pysig.hpp"

#include <cmath>
#include <cstring>

namespace korvane::web {
namespace {

enum class Fault { None, Nul, Surrogate, NotFinite, TooDeep };

// A NUL character or a lone surrogate (text that has no UTF-8 form): PostgreSQL
// and its driver take neither.  Reads the characters only, runs no Python code.
Fault text_fault(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND)
        return std::memchr(data, 0, static_cast<size_t>(n)) != nullptr ? Fault::Nul : Fault::None;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0) return Fault::Nul;
        if (c >= 0xD800 && c <= 0xDFFF) return Fault::Surrogate;
    }
    return Fault::None;
}

// "['key']" or "[3]", a long key cut short; repr() escapes NULs and surrogates.
std::string step(py::handle key) {
    py::str r = py::repr(key);
    if (py::len(r) > 40) r = py::str(r[py::slice(0, 37, 1)]) + py::str("...");
    return "[" + r.cast<std::string>() + "]";
}

struct Finding {
    Fault fault = Fault::None;
    std::string where;  // the path from the checked value to the fault
    bool in_key = false;
};

bool walk(py::handle v, Finding &f);

bool walk_items(py::handle v, Finding &f) {
    if (PyDict_Check(v.ptr())) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
            // Owned while checked: building the message below runs Python code.
            py::object k = py::reinterpret_borrow<py::object>(key), item = py::reinterpret_borrow<py::object>(value);
            if (PyUnicode_Check(k.ptr()) && (f.fault = text_fault(k.ptr())) != Fault::None) {
                f.in_key = true;
                f.where = step(k);
                return false;
            }
            if (!walk(item, f)) {
                f.where = step(k) + f.where;
                return false;
            }
        }
        return true;
    }
    py::object seq = py::reinterpret_borrow<py::object>(v);
    Py_ssize_t n = PyList_Check(v.ptr()) ? PyList_GET_SIZE(v.ptr()) : PyTuple_GET_SIZE(v.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_Check(seq.ptr()) && i >= PyList_GET_SIZE(seq.ptr())) break;  // shortened meanwhile
        py::object item = py::reinterpret_borrow<py::object>(
            PyList_Check(seq.ptr()) ? PyList_GET_ITEM(seq.ptr(), i) : PyTuple_GET_ITEM(seq.ptr(), i));
        if (!walk(item, f)) {
            f.where = "[" + std::to_string(i) + "]" + f.where;
            return false;
        }
    }
    return true;
}

bool walk(py::handle v, Finding &f) {
    if (PyUnicode_Check(v.ptr())) return (f.fault = text_fault(v.ptr())) == Fault::None;
    if (PyFloat_Check(v.ptr())) {
        if (std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return true;
        f.fault = Fault::NotFinite;
        return false;
    }
    if (!PyDict_Check(v.ptr()) && !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return true;
    if (Py_EnterRecursiveCall(" while checking a request value") != 0) {
        PyErr_Clear();
        f.fault = Fault::TooDeep;
        return false;
    }
    bool ok = false;
    try {
        ok = walk_items(v, f);
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    return ok;
}

const char *fault_text(Fault f) {
    switch (f) {
        case Fault::Nul: return "holds a NUL character (\\u0000), which cannot be stored";
        case Fault::Surrogate: return "holds a lone surrogate, which is not Unicode text and cannot be stored";
        case Fault::NotFinite: return "is not a finite number (NaN and infinities cannot be stored)";
        default: return "is nested too deeply";
    }
}

py::object pass_storable(py::object value) {
    check_storable(value);
    return value;
}

py::object validator() {
    // signed, so that help() of the request models shows it by name
    py::object fn = signed_function(py::cpp_function(&pass_storable, py::arg("value")), "check_storable",
                                    py::str("korvane_ai"), "check_storable");
    return imp("pydantic").attr("BeforeValidator")(fn);
}

// A value fit for a UTF-8 JSON answer: lone surrogates written as \udXXX,
// NaN and infinities as their text.
py::object renderable(py::handle v) {
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return py::repr(v);
    if (PyUnicode_Check(v.ptr())) {
        if (text_fault(v.ptr()) != Fault::Surrogate) return py::reinterpret_borrow<py::object>(v);
        return py::reinterpret_borrow<py::object>(v).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    }
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[renderable(kv.first)] = renderable(kv.second);
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        py::list out;
        for (auto item : v) out.append(renderable(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object validation_answer(py::object, py::object exc) {
    py::object errors = imp("fastapi.encoders").attr("jsonable_encoder")(exc.attr("errors")());
    py::dict content;
    content["detail"] = renderable(errors);
    py::dict kw;
    kw["status_code"] = 422;
    kw["content"] = content;
    return imp("fastapi.responses").attr("JSONResponse")(**kw);
}

}  // namespace

void check_storable(py::handle value) {
    Finding f;
    if (walk(value, f)) return;
    std::string what;
    if (f.in_key) what = "the map key " + f.where;
    else what = std::string(f.fault == Fault::NotFinite ? "the number" : f.fault == Fault::TooDeep ? "the value" : "the text") +
                (f.where.empty() ? "" : " at " + f.where);
    throw py::value_error(what + " " + fault_text(f.fault));
}

py::object checked(py::object declaration) {
    // The framework validates a parameter with its declaration's metadata, as
    // it does the metadata of an Annotated type.
    declaration.attr("metadata").attr("append")(validator());
    return declaration;
}

py::object text() { return storable(builtin("str")); }

py::object storable(py::object annotation) {
    return typing("Annotated")[py::make_tuple(std::move(annotation), validator())];
}

void answer_validation_errors(py::object app, py::object module_name) {
    py::object handler = bearer_first("validation_error_answer", py::cpp_function(&validation_answer),
                                      "The framework's validation answer, rendered whatever text the client sent.",
                                      std::move(module_name));
    app.attr("add_exception_handler")(imp("fastapi.exceptions").attr("RequestValidationError"), handler);
}

}  // namespace korvane::web
