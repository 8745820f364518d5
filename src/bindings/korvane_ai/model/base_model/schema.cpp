// What the record base keeps per process: each class's declarations and each
// table's column list.  Both are checked cheaply at each use; neither is ever
// trusted to drop a value silently (see Columns).
#include "base_model.hpp"

#include <unordered_map>

namespace korvane::record {

namespace {

const char *const kDeclAttrs[5] = {"table_name", "primary_key", "fillable_fields", "hidden_fields", "_uuid_fields"};

// Never destroyed: they must not outlive the interpreter with references in them.
std::unordered_map<PyObject *, DeclRef> &decls() {
    static auto *m = new std::unordered_map<PyObject *, DeclRef>();
    return *m;
}
std::unordered_map<std::string, py::dict> &column_lists() {
    static auto *m = new std::unordered_map<std::string, py::dict>();
    return *m;
}

// A list's items as they were, to notice a list changed in place.
py::tuple items_of(py::handle v) {
    if (PyList_Check(v.ptr())) return py::tuple(py::reinterpret_borrow<py::list>(v));
    return py::tuple();
}

bool same_items(py::handle v, const py::tuple &snapshot) {
    if (!PyList_Check(v.ptr())) return true;
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    if (n != PyTuple_GET_SIZE(snapshot.ptr())) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(v.ptr(), i) != PyTuple_GET_ITEM(snapshot.ptr(), i)) return false;
    }
    return true;
}

// Lists, tuples, text and None are compared as kept; any other iterable is read anew.
bool comparable(py::handle v) {
    return v.is_none() || PyList_Check(v.ptr()) || PyTuple_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr());
}

}  // namespace

DeclRef declared(py::handle cls) {
    // runs at every record operation
    const py::handle attrs[5] = {KORVANE_NAME(kDeclAttrs[0]), KORVANE_NAME(kDeclAttrs[1]), KORVANE_NAME(kDeclAttrs[2]),
                                 KORVANE_NAME(kDeclAttrs[3]), KORVANE_NAME(kDeclAttrs[4])};
    py::object raw[5];
    for (int i = 0; i < 5; ++i) {
        PyObject *v = PyObject_GetAttr(cls.ptr(), attrs[i].ptr());
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            v = Py_NewRef(Py_None);
        }
        raw[i] = py::reinterpret_steal<py::object>(v);
    }
    auto &m = decls();
    auto it = m.find(cls.ptr());
    if (it != m.end()) {
        const Decl &d = *it->second;
        bool same = true;
        for (int i = 0; i < 5 && same; ++i)
            same = raw[i].is(d.raw[i]) && comparable(raw[i]) && same_items(raw[i], d.snapshot[i]);
        if (same) return it->second;
    }
    auto fresh = std::make_shared<Decl>(build_decl(cls, raw));
    for (int i = 0; i < 5; ++i) fresh->snapshot[i] = items_of(raw[i]);
    DeclRef out = fresh;
    decls()[cls.ptr()] = out;  // holds the class: its address names no other class
    return out;
}

Columns::Columns(const Decl &d, py::handle cur) : d(d), cur(cur) {
    auto &m = column_lists();
    auto it = m.find(d.table);
    if (it != m.end()) types = it->second;
    else refresh();
}

bool Columns::has(py::handle name) const {
    int found = PyDict_Contains(types.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

long Columns::code(py::handle name) const {
    PyObject *v = PyDict_GetItemWithError(types.ptr(), name.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    long oid = PyLong_AsLong(v);
    if (oid == -1 && PyErr_Occurred()) throw py::error_already_set();
    return oid;
}

bool Columns::json(py::handle name) const {
    long oid = code(name);
    return oid == 114 || oid == 3802;  // json, jsonb
}

bool Columns::refresh() {
    if (fresh) return false;
    cur.attr("execute")(d.from.empty() ? std::string() : "SELECT * FROM " + d.from + " LIMIT 0", py::tuple());
    py::dict read;
    for (auto col : cur.attr("description")) read[col.attr("name")] = col.attr("type_code");
    types = read;  // a new dict: a list handed out before stays as it was
    column_lists()[d.table] = read;
    fresh = true;
    return true;
}

void forget_columns(const std::string &table) { column_lists().erase(table); }

void forget_all_columns() {
    // swapped out first: the dicts' release runs no code, but keep the map whole meanwhile
    std::unordered_map<std::string, py::dict> old;
    old.swap(column_lists());
}

bool stale_columns(py::error_already_set &e) {
    if (!e.matches(imp("psycopg2").attr("Error"))) return false;
    py::object code = py::getattr(e.value(), "pgcode", py::none());
    if (!PyUnicode_Check(code.ptr())) return false;
    std::string c = code.cast<std::string>();
    return c == "42703" || c == "42804";  // undefined_column, datatype_mismatch
}

void init_schema(py::module_ m) {
    m.def("forget_columns", &forget_all_columns,
          "Forget the kept column lists of the tables: each is read again at its next use.\n"
          "MigrationManager calls it after it applies or rolls back a migration.");
}

}  // namespace korvane::record
