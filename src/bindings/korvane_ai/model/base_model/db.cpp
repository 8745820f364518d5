// Declarations, SQL text and value conversion for the record base.
#include "base_model.hpp"

namespace korvane::record {

namespace {

py::list name_list(py::handle v, const char *attr) {
    py::list out;
    if (v.is_none()) return out;
    for (auto item : v) {
        if (!PyUnicode_Check(item.ptr()))
            throw py::type_error(std::string(attr) + " must hold column names as str");
        out.append(item);
    }
    return out;
}

void add_unique(py::list &l, py::handle name) {
    if (name.is_none()) return;
    int found = PySequence_Contains(l.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) l.append(name);
}

py::object frozen(py::handle items) {
    PyObject *s = PyFrozenSet_New(items.ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

// raw: table_name, primary_key, fillable_fields, hidden_fields, _uuid_fields as the class holds them.
Decl build_decl(py::handle cls, py::object raw[5]) {
    Decl d;
    d.cls = py::reinterpret_borrow<py::object>(cls);
    d.name = py::str(cls.attr("__name__"));
    py::object table = raw[0];
    if (!PyUnicode_Check(table.ptr()) || py::len(table) == 0) throw py::value_error(d.name + " declares no table_name");
    d.table = table.cast<std::string>();
    d.from = qtable(d.table);
    d.pk = raw[1];
    if (!d.pk.is_none() && !PyUnicode_Check(d.pk.ptr())) throw py::type_error(d.name + ".primary_key must be a str or None");
    d.fillable = name_list(raw[2], "fillable_fields");
    d.hidden = name_list(raw[3], "hidden_fields");
    d.uuid_fields = py::tuple(name_list(raw[4], "_uuid_fields"));
    add_unique(d.declared, d.pk);
    for (auto n : d.fillable) add_unique(d.declared, n);
    for (auto n : d.hidden) add_unique(d.declared, n);
    for (const char *n : {"id", "created_at", "updated_at"}) add_unique(d.declared, py::str(n));
    d.declared_set = frozen(d.declared);
    d.hidden_set = frozen(d.hidden);
    for (int i = 0; i < 5; ++i) d.raw[i] = raw[i];
    return d;
}

bool is_declared(const Decl &d, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    int found = PySet_Contains(d.declared_set.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void require_column(const Decl &d, py::handle name, const char *what) {
    if (!is_declared(d, name))
        throw py::value_error(std::string(what) + ": " + py::repr(name).cast<std::string>() +
                              " is not a declared column of " + d.name);
}

namespace {

std::string quoted(const std::string &name, bool for_params) {
    if (name.find('\0') != std::string::npos) throw py::value_error("an identifier holds a NUL character");
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        if (c == '%' && for_params) out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string qident(py::handle name) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (s == nullptr) throw py::error_already_set();
    return quoted(std::string(s, static_cast<size_t>(n)), true);
}

// "schema.table" names a table of a schema, as psycopg2.sql.Identifier("schema", "table") does.
std::string qtable(const std::string &table, bool for_params) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t dot = table.find('.', start);
        out += quoted(table.substr(start, dot == std::string::npos ? std::string::npos : dot - start), for_params);
        if (dot == std::string::npos) return out;
        out += '.';
        start = dot + 1;
    }
}

py::object sql() { return imp("psycopg2.sql"); }

void close_quietly(py::handle conn) {
    try {
        conn.attr("rollback")();
    } catch (py::error_already_set &) {
    }
    try {
        conn.attr("close")();
    } catch (py::error_already_set &) {
    }
}

py::object adapt(py::handle value, bool json_column) {
    // A json column takes any JSON value (text, number, flag, list, map) as JSON;
    // elsewhere only maps are JSON, lists stay arrays.
    if (PyDict_Check(value.ptr()) || (json_column && !value.is_none())) {
        static py::handle json = leak(imp("psycopg2.extras").attr("Json"));
        return json(json_ready(value));
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object read_value(py::handle value) {
    static PyObject *dt = leak(imp("datetime").attr("datetime")).ptr();
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(dt)))
        return py::reinterpret_borrow<py::object>(value);
    if (value.attr("tzinfo").is_none()) return py::reinterpret_borrow<py::object>(value);
    return value.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
}

py::list fetch_dicts(py::handle cur) {
    py::list out;
    py::object desc = cur.attr("description");
    if (desc.is_none()) return out;
    py::list names;
    for (auto col : desc) names.append(col.attr("name"));
    const Py_ssize_t width = PyList_GET_SIZE(names.ptr());
    py::object rows = cur.attr("fetchall")();
    for (auto row : rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        if (!PyTuple_Check(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != width)
            throw py::type_error("a fetched row does not match the cursor's description");
        py::dict d;
        for (Py_ssize_t i = 0; i < width; ++i) {
            py::object v = read_value(PyTuple_GET_ITEM(values.ptr(), i));
            if (PyDict_SetItem(d.ptr(), PyList_GET_ITEM(names.ptr(), i), v.ptr()) < 0) throw py::error_already_set();
        }
        out.append(std::move(d));
    }
    return out;
}

bool is_json_type(py::handle type_code) {
    long oid = PyLong_AsLong(type_code.ptr());
    if (oid == -1 && PyErr_Occurred()) throw py::error_already_set();
    return oid == 114 || oid == 3802;  // json, jsonb
}

}  // namespace korvane::record
