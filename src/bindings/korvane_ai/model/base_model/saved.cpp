// What a stored record held when it was loaded or last saved.  An update writes
// only the fields that differ from it, so two saves of one row that change
// different fields both stand: a save never puts back what another one wrote
// since this record was read.  Lists and maps are copied (leaves shared), so a
// change made in place is seen too.
#include "base_model.hpp"

#include "korvane/records.hpp"

namespace korvane::record {

namespace {

constexpr int kDeepest = 64;  // deeper maps and lists go to copy.deepcopy

// Exact types whose values are never changed in place: kept as they are.
bool settled(PyObject *v) {
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
        PyBytes_CheckExact(v) || PyMemoryView_Check(v))
        return true;
    py::handle kinds = KORVANE_ONCE([] {
        py::object dt = imp("datetime");
        return py::make_tuple(imp("uuid").attr("UUID"), dt.attr("datetime"), dt.attr("date"), dt.attr("time"),
                              dt.attr("timedelta"), imp("decimal").attr("Decimal"));
    }());
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kinds.ptr()); ++i)
        if (PyTuple_GET_ITEM(kinds.ptr(), i) == type) return true;
    return false;
}

py::object copied(PyObject *v, int depth) {
    if (settled(v)) return py::reinterpret_borrow<py::object>(v);
    if (depth < kDeepest && PyDict_CheckExact(v)) {
        py::dict out;
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        while (PyDict_Next(v, &pos, &k, &item)) {
            py::object key = py::reinterpret_borrow<py::object>(k), held = py::reinterpret_borrow<py::object>(item);
            py::object value = copied(held.ptr(), depth + 1);
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    if (depth < kDeepest && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
        py::list items = py::reinterpret_steal<py::list>(or_raise(PySequence_List(v)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            py::object copy = copied(item.ptr(), depth + 1);
            if (PyList_SetItem(items.ptr(), i, copy.release().ptr()) < 0) throw py::error_already_set();
        }
        if (PyList_CheckExact(v)) return items;
        return py::reinterpret_steal<py::object>(or_raise(PyList_AsTuple(items.ptr())));
    }
    try {
        return imp("copy").attr("deepcopy")(py::reinterpret_borrow<py::object>(v));
    } catch (py::error_already_set &) {
        return py::reinterpret_borrow<py::object>(v);  // cannot be copied: compared as it is
    }
}

// The same value: of one type, and equal (maps and lists item by item, so 1 and
// True or 1.0, equal to Python, still differ as a field's value).
bool same(PyObject *a, PyObject *b, int depth) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (depth < kDeepest && PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *va;
        while (PyDict_Next(a, &pos, &k, &va)) {
            py::object key = py::reinterpret_borrow<py::object>(k), left = py::reinterpret_borrow<py::object>(va);
            PyObject *vb = PyDict_GetItemWithError(b, key.ptr());
            if (vb == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            py::object right = py::reinterpret_borrow<py::object>(vb);
            if (!same(left.ptr(), right.ptr(), depth + 1)) return false;
            if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;  // changed by an __eq__
        }
        return true;
    }
    if (depth < kDeepest && (PyList_CheckExact(a) || PyTuple_CheckExact(a))) {
        py::list left = py::reinterpret_steal<py::list>(or_raise(PySequence_List(a)));
        py::list right = py::reinterpret_steal<py::list>(or_raise(PySequence_List(b)));
        if (PyList_GET_SIZE(left.ptr()) != PyList_GET_SIZE(right.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(left.ptr()); ++i)
            if (!same(PyList_GET_ITEM(left.ptr(), i), PyList_GET_ITEM(right.ptr(), i), depth + 1)) return false;
        return true;
    }
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

}  // namespace

void mark_stored(py::handle self, const Decl &d) {
    py::object state = self.attr("__dict__");
    if (!PyDict_Check(state.ptr())) throw py::type_error("a record's __dict__ must be a dict");
    py::dict saved;
    for (auto c : d.declared) {
        PyObject *v = PyDict_GetItemWithError(state.ptr(), c.ptr());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object held = py::reinterpret_borrow<py::object>(v);
        py::object copy = copied(held.ptr(), 0);
        if (PyDict_SetItem(saved.ptr(), c.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    }
    // Also what a record without a key is addressed by: the values it was stored with.
    if (PyDict_SetItemString(state.ptr(), kSaved, saved.ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItemString(state.ptr(), "_korvane_stored", Py_True) < 0) throw py::error_already_set();
    if (PyDict_DelItemString(state.ptr(), kAssigned) < 0) PyErr_Clear();  // absent: nothing to forget
}

py::object saved_fields(py::dict state) {
    PyObject *v = PyDict_GetItemString(state.ptr(), kSaved);  // borrowed; no error set
    if (v == nullptr || !PyDict_Check(v)) return py::none();
    return py::reinterpret_borrow<py::object>(v);
}

bool changed(py::handle saved, py::dict state, py::handle name) {
    PyObject *now = PyDict_GetItemWithError(state.ptr(), name.ptr());
    if (now == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;  // not on the record: nothing to write
    }
    if (saved.is_none()) return true;
    PyObject *set = PyDict_GetItemString(state.ptr(), kAssigned);  // borrowed; no error set
    if (set != nullptr && PyAnySet_Check(set)) {
        int found = PySet_Contains(set, name.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return true;  // set by a record operation: written whatever it holds
    }
    PyObject *was = PyDict_GetItemWithError(saved.ptr(), name.ptr());
    if (was == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    py::object a = py::reinterpret_borrow<py::object>(now), b = py::reinterpret_borrow<py::object>(was);
    return !same(a.ptr(), b.ptr(), 0);
}

}  // namespace korvane::record
