// Bars of a bulk upsert checked and turned into rows before any SQL: COPY text
// for values with a plain text form, parameter tuples psycopg2 adapts for the rest.
#include "quotes.hpp"

#include <datetime.h>

#include <string_view>

using korvane::core::sql::CopyText;

namespace quotes {

namespace {

PyDateTime_CAPI *datetime_api() {
    void *capsule = KORVANE_ONCE_AS(void *, korvane::or_raise(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0)));
    return reinterpret_cast<PyDateTime_CAPI *>(capsule);
}

std::string_view utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
}

// Appends v's COPY field when its text form is the one psycopg2 would send;
// false (nothing appended) for values it should adapt itself.  Only built-in
// types are read here, by their C fields.
bool copy_field(CopyText &out, PyObject *v) {
    PyObject *uuid_type = KORVANE_ONCE(korvane::imp("uuid").attr("UUID")).ptr();
    PyDateTime_CAPI *api = datetime_api();
    if (v == Py_None) {
        out.null();
    } else if (PyFloat_Check(v)) {
        // Subclasses too (numpy.float64): their value, where psycopg2 would send their repr
        // ("np.float64(2.5)" under numpy 2), which the server cannot read.
        out.number(PyFloat_AS_DOUBLE(v));
    } else if (PyBool_Check(v)) {
        out.integer(v == Py_True ? 1 : 0);  // the bar table has no boolean column: a flag is its number
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            out.integer(n);
        } else {
            py::str text = py::reinterpret_steal<py::str>(PyObject_Str(v));
            if (!text) throw py::error_already_set();
            out.plain(utf8(text.ptr()));
        }
    } else if (PyUnicode_CheckExact(v)) {
        std::string_view s = utf8(v);
        if (s.find('\0') != std::string_view::npos)
            throw py::value_error("A string literal cannot contain NUL (0x00) characters.");
        out.text(s);
    } else if (Py_IS_TYPE(v, api->DateTimeType)) {
        if (reinterpret_cast<PyDateTime_DateTime *>(v)->hastzinfo) return false;  // zone conversion by the server
        out.timestamp(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                      PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                      PyDateTime_DATE_GET_MICROSECOND(v));
    } else if (Py_IS_TYPE(v, api->DateType)) {
        out.date(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
    } else if (Py_IS_TYPE(v, reinterpret_cast<PyTypeObject *>(uuid_type))) {
        py::str text = py::reinterpret_steal<py::str>(PyObject_Str(v));
        if (!text) throw py::error_already_set();
        out.plain(utf8(text.ptr()));
    } else {
        return false;
    }
    return true;
}

}  // namespace

// A COPY line, or a parameter tuple in fillable order (None where a map lacks a column).
// Only the columns of fillable_fields are read: other keys are never looked at.
Batch gather(py::handle cls, py::handle data_list) {
    Batch b;
    for (auto f : cls.attr("fillable_fields")) {
        if (!PyUnicode_Check(f.ptr())) throw py::type_error("fillable_fields must hold column names as str");
        b.fillable.append(f);
    }
    // Our own list: nothing a value's code does can shrink it under us.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(data_list.ptr()));
    if (!items) throw py::error_already_set();
    const size_t width = py::len(b.fillable);
    std::vector<py::object> values(width);
    for (size_t i = 0; i < py::len(items); ++i) {
        py::object map = items[i];
        if (!PyDict_Check(map.ptr()))
            throw py::type_error(std::string("market data items must be dicts, not ") + Py_TYPE(map.ptr())->tp_name);
        for (size_t c = 0; c < width; ++c) {
            py::handle name = PyList_GET_ITEM(b.fillable.ptr(), static_cast<Py_ssize_t>(c));
            if (PyDict_CheckExact(map.ptr())) {
                PyObject *v = PyDict_GetItemWithError(map.ptr(), name.ptr());
                if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
                values[c] = py::reinterpret_borrow<py::object>(v != nullptr ? v : Py_None);  // held from here on
            } else {
                values[c] = map.attr("get")(name);
            }
        }
        CopyText::Mark mark = b.copy.mark();
        bool plain = true;
        for (size_t c = 0; c < width && plain; ++c) plain = copy_field(b.copy, values[c].ptr());
        if (plain) {
            b.copy.integer(static_cast<std::int64_t>(i));
            b.copy.end_row();
        } else {
            b.copy.rewind(mark);
            py::tuple row(width + 1);
            for (size_t c = 0; c < width; ++c) {
                PyObject *v = values[c].ptr();
                row[c] = PyBool_Check(v) ? py::object(py::int_(v == Py_True ? 1 : 0)) : values[c];
            }
            row[width] = py::int_(i);
            b.others.append(row);
        }
    }
    b.rows = py::len(items);
    return b;
}

}  // namespace quotes
