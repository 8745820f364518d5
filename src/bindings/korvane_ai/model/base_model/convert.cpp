// JSON-ready values, records built from rows, and the module logger.
#include "base_model.hpp"

namespace korvane::record {

py::object json_ready(py::handle v) {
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
    if (py::isinstance(v, enum_base)) return json_ready(v.attr("value"));
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[py::str(kv.first)] = json_ready(kv.second);
        return out;
    }
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr()))
        return builtin("bytes")(v).attr("hex")();
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
        py::list out;
        for (auto item : v) out.append(json_ready(item));
        return out;
    }
    if (py::hasattr(v, "item") && py::hasattr(v, "dtype")) return v.attr("item")();  // numpy scalars
    return py::str(v);
}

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
