// Fields in and out of a record: the base's __init__, records built from
// rows and to_dict.  C-API methods: a page of rows builds and maps its records
// without a Python frame or an argument map per record.
#include "base_model.hpp"

#include "korvane/fastcall.hpp"

namespace korvane::record {

namespace {

PyObject *g_init = nullptr;  // BaseModel.__init__, to see that a class keeps it

// A name the class declares as a column: its primary key, fillable and hidden
// fields, and id / created_at / updated_at. Only these become fields through
// construction, update() or a returned row; anything else a caller's map or a
// row carries (private state, method names, undeclared columns) is left out.
void set_one(py::handle self, const Decl &d, PyObject *key, PyObject *value) {
    if (!is_declared(d, key)) return;
    if (PyObject_SetAttr(self.ptr(), key, value) < 0) throw py::error_already_set();
}

// Each _uuid_fields name given as text (str or a subclass) becomes uuid.UUID(text).
template <typename Get>
void text_ids(py::handle self, const Decl &d, Get &&given) {
    for (auto name : d.uuid_fields) {
        py::object v = given(name.ptr());
        if (v && PyUnicode_Check(v.ptr())) py::setattr(self, name, text_uuid(v));
    }
}

PyObject *base_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return fast_call([&]() -> PyObject * {
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "__init__() takes 1 positional argument but %zd were given", nargs + 1);
            throw py::error_already_set();
        }
        DeclRef d = declared(reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        py::handle me(self);
        for (Py_ssize_t i = 0; i < n; ++i) set_one(me, *d, PyTuple_GET_ITEM(kwnames, i), args[i]);
        text_ids(me, *d, [&](PyObject *name) -> py::object {
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *k = PyTuple_GET_ITEM(kwnames, i);
                if (k == name || PyUnicode_Compare(k, name) == 0) return py::reinterpret_borrow<py::object>(args[i]);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        });
        return Py_NewRef(Py_None);
    });
}

PyObject *to_dict(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    return fast_call([&]() -> PyObject * {
        if (nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
            PyErr_SetString(PyExc_TypeError, "to_dict() takes no arguments");
            throw py::error_already_set();
        }
        DeclRef d = declared(reinterpret_cast<PyObject *>(Py_TYPE(self)));
        py::handle me(self);
        py::list keys;
        if (!d->pk.is_none()) keys.append(d->pk);
        for (auto f : d->fillable) keys.append(f);
        py::object state = me.attr("__dict__");
        if (!PyDict_Check(state.ptr())) throw py::type_error("a record's __dict__ must be a dict");
        for (auto k : py::reinterpret_steal<py::list>(PyDict_Keys(state.ptr()))) keys.append(k);
        py::dict out;
        for (auto k : keys) {
            PyObject *key = k.ptr();
            if (!PyUnicode_Check(key) || (PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_')) continue;
            int hidden = PySet_Contains(d->hidden_set.ptr(), key);
            int seen = hidden ? 0 : PyDict_Contains(out.ptr(), key);
            if (hidden < 0 || seen < 0) throw py::error_already_set();
            if (hidden || seen) continue;
            PyObject *v = PyObject_GetAttr(self, key);  // getattr(self, k, None)
            if (v == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                v = Py_NewRef(Py_None);
            }
            py::object value = json_ready(py::reinterpret_steal<py::object>(v));
            if (PyDict_SetItem(out.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        }
        return out.release().ptr();
    });
}

}  // namespace

void set_fields(py::handle self, const Decl &d, py::handle fields, bool ids) {
    if (PyDict_Check(fields.ptr())) {
        // each pair held while its field is set (a descriptor may run code); PyDict_Next
        // stays within the map even if that code changes it
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(fields.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
            set_one(self, d, key.ptr(), value.ptr());
        }
    } else {
        py::list items = py::reinterpret_steal<py::list>(PyMapping_Items(fields.ptr()));
        if (!items) throw py::error_already_set();
        for (auto item : items) set_one(self, d, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    }
    if (!ids) return;
    text_ids(self, d, [&](PyObject *name) -> py::object {
        if (PyDict_Check(fields.ptr())) {
            PyObject *v = PyDict_GetItemWithError(fields.ptr(), name);
            if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(v);
        }
        int has = PyMapping_HasKey(fields.ptr(), name);
        return has ? py::object(py::reinterpret_borrow<py::object>(fields)[name]) : py::object();
    });
}

// A record of a fetched row.  A class that keeps the base's __init__ (and
// object's __new__, under type) is filled directly; any other is called
// with the row as keywords, so its own __init__ runs.
py::object from_row(py::handle cls, py::handle row) {
    DeclRef d = declared(cls);
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    bool plain = PyType_Check(cls.ptr()) && Py_IS_TYPE(cls.ptr(), &PyType_Type) && t->tp_new == PyBaseObject_Type.tp_new;
    if (plain) {
        PyObject *init = PyObject_GetAttr(cls.ptr(), KORVANE_NAME("__init__").ptr());
        if (init == nullptr) throw py::error_already_set();
        plain = init == g_init;
        Py_DECREF(init);
    }
    py::object rec;
    if (plain) {
        PyObject *o = t->tp_new(t, KORVANE_ONCE(py::tuple()).ptr(), nullptr);
        if (o == nullptr) throw py::error_already_set();
        rec = py::reinterpret_steal<py::object>(o);
        set_fields(rec, *d, row, true);
    } else {
        rec = cls(**py::reinterpret_borrow<py::dict>(row));
    }
    mark_stored(rec, *d);
    return rec;
}

void init_fields(py::handle cls) {
    add_fast_method(cls, "__init__", &base_init,
                    "__init__($self, /, **fields)\n--\n\n"
                    "A new record from keyword fields; keys that are no declared column are ignored.\n"
                    "Fields named by the class's _uuid_fields given as text become uuid.UUID.");
    g_init = leak(cls.attr("__dict__")["__init__"]).ptr();
    add_fast_method(cls, "to_dict", &to_dict,
                    "to_dict($self, /)\n--\n\n"
                    "Fields as a JSON-ready dict (ISO times, UUIDs as text), without hidden_fields.");
}

}  // namespace korvane::record
