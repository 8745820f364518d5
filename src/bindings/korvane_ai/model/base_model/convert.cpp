// JSON-ready values, records built from rows, and the module logger.
#include "base_model.hpp"

#include <algorithm>
#include <vector>

namespace korvane::record {

namespace {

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
    static py::handle dt = leak(imp("datetime"));
    static py::handle decimal = leak(imp("decimal").attr("Decimal"));
    static py::handle uuid = leak(imp("uuid").attr("UUID"));
    static py::handle enum_base = leak(imp("enum").attr("Enum"));
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        PyUnicode_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    if (py::isinstance(v, dt.attr("datetime")) || py::isinstance(v, dt.attr("date")) ||
        py::isinstance(v, dt.attr("time")))
        return v.attr("isoformat")();
    if (py::isinstance(v, dt.attr("timedelta"))) return v.attr("total_seconds")();
    if (py::isinstance(v, decimal)) return builtin("float")(v);
    if (py::isinstance(v, uuid)) return py::str(v);
    if (py::isinstance(v, enum_base)) {
        Enter in(*this, v);
        return conv(v.attr("value"));
    }
    if (PyDict_Check(v.ptr())) {
        Enter in(*this, v);
        // the items hold their own references: str() of a key may run code that changes the map
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v.ptr()));
        if (!items) throw py::error_already_set();
        py::dict out;
        for (py::handle item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[py::str(kv[0])] = conv(kv[1]);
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

void mark_stored(py::handle self, const Decl &d) {
    py::object state = self.attr("__dict__");
    state["_korvane_stored"] = true;
    if (!d.pk.is_none()) return;
    // Without a key the row is addressed by the values it was stored with; a
    // copy, so lists and maps changed in place still name the stored row.
    py::dict snapshot;
    for (auto c : d.declared) {
        if (state.contains(c)) snapshot[c] = state[c];
    }
    py::object copy = snapshot;
    try {
        copy = imp("copy").attr("deepcopy")(snapshot);
    } catch (py::error_already_set &) {
    }
    state["_korvane_identity"] = copy;
}

py::object from_row(py::handle cls, py::dict row) {
    py::object rec = cls(**row);
    mark_stored(rec, declared(cls));
    return rec;
}

py::object logger() {
    static py::handle lg = leak(package_logger("korvane_ai.model.base_model"));
    return py::reinterpret_borrow<py::object>(lg);
}

}  // namespace korvane::record
