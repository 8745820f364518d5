// JSON-ready values, records built from rows, and the module logger.
#include "base_model.hpp"

#include <algorithm>
#include <vector>

namespace korvane::record {

namespace {

struct Types {
    PyObject *datetime, *date, *time, *timedelta, *decimal, *uuid, *enum_base;
};

Types load_types() {
    py::object dt = imp("datetime");
    return Types{leak(dt.attr("datetime")).ptr(), leak(dt.attr("date")).ptr(),      leak(dt.attr("time")).ptr(),
                 leak(dt.attr("timedelta")).ptr(), leak(imp("decimal").attr("Decimal")).ptr(),
                 leak(imp("uuid").attr("UUID")).ptr(), leak(imp("enum").attr("Enum")).ptr()};
}

const Types &types() { return KORVANE_ONCE_AS(Types, load_types()); }

bool is_a(py::handle v, PyObject *type) {
    int r = PyObject_IsInstance(v.ptr(), type);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// str() of a uuid.UUID (exact type): its 128-bit int as 8-4-4-4-12 lower-case hex.
py::object uuid_text(py::handle v) {
    py::object n = v.attr(KORVANE_NAME("int"));
    if (!PyLong_CheckExact(n.ptr())) return py::str(v);
    unsigned char raw[16];
#if PY_VERSION_HEX >= 0x030D0000
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(n.ptr()), raw, 16, 0, 0, 1) < 0) throw py::error_already_set();
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(n.ptr()), raw, 16, 0, 0) < 0) throw py::error_already_set();
#endif
    static const char hex[] = "0123456789abcdef";
    char out[36];
    size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = hex[raw[i] >> 4];
        out[o++] = hex[raw[i] & 15];
    }
    return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(out, 36));
}

// One conversion: the containers on the current path, so a value that holds
// itself is refused and a deep one stops at the interpreter's recursion limit,
// as json.dumps does, instead of running off the C stack.
struct JsonWalk {
    std::vector<PyObject *> path;

    struct Enter {
        Enter(JsonWalk &w, py::handle v) : w(w) {
            if (std::find(w.path.begin(), w.path.end(), v.ptr()) != w.path.end())
                throw py::value_error("Circular reference detected");
            if (Py_EnterRecursiveCall(" while converting a record field to JSON")) throw py::error_already_set();
            w.path.push_back(v.ptr());
        }
        ~Enter() {
            w.path.pop_back();
            Py_LeaveRecursiveCall();
        }
        JsonWalk &w;
    };

    py::object conv(py::handle v);
};

py::object JsonWalk::conv(py::handle v) {
    py::handle isoformat = KORVANE_NAME("isoformat");
    const Types &t = types();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v.ptr()));
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        PyUnicode_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    if (type == t.uuid) return uuid_text(v);
    // exact dicts, lists and date-times (the usual values) skip the subclass tests below
    bool exact_map = PyDict_CheckExact(v.ptr()), exact_list = PyList_CheckExact(v.ptr());
    if (type == t.datetime) return v.attr(isoformat)();
    if (!exact_map && !exact_list) {
        if (is_a(v, t.datetime) || is_a(v, t.date) || is_a(v, t.time)) return v.attr(isoformat)();
        if (is_a(v, t.timedelta)) return v.attr("total_seconds")();
        if (is_a(v, t.decimal)) return builtin("float")(v);
        if (is_a(v, t.uuid)) return py::str(v);
        if (is_a(v, t.enum_base)) {
            Enter in(*this, v);
            return conv(v.attr("value"));
        }
    }
    if (PyDict_Check(v.ptr())) {
        Enter in(*this, v);
        // the items hold their own references: str() of a key may run code that changes the map
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v.ptr()));
        if (!items) throw py::error_already_set();
        py::dict out;
        for (py::handle item : items) {
            PyObject *key = PyTuple_GET_ITEM(item.ptr(), 0);
            py::object k = PyUnicode_CheckExact(key) ? py::reinterpret_borrow<py::object>(key) : py::str(key);
            py::object value = conv(PyTuple_GET_ITEM(item.ptr(), 1));
            if (PyDict_SetItem(out.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr()))
        return builtin("bytes")(v).attr("hex")();
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
        Enter in(*this, v);
        py::list out;
        for (auto item : v) out.append(conv(item));
        return out;
    }
    if (py::hasattr(v, "item") && py::hasattr(v, "dtype")) return v.attr("item")();  // numpy scalars
    return py::str(v);
}

}  // namespace

py::object json_ready(py::handle v) { return JsonWalk().conv(v); }

py::object logger() {
    return py::reinterpret_borrow<py::object>(KORVANE_ONCE(package_logger("korvane_ai.model.base_model")));
}

}  // namespace korvane::record
