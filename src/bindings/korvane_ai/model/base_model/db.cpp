// Declarations, connections and value conversion for the record base.
#include "base_model.hpp"

namespace korvane::record {

namespace {

py::list name_list(py::handle cls, const char *attr) {
    py::object v = py::getattr(cls, attr, py::none());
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
    if (!name.is_none() && !l.contains(name)) l.append(name);
}

}  // namespace

Decl declared(py::handle cls) {
    Decl d;
    d.cls = py::reinterpret_borrow<py::object>(cls);
    std::string cname = py::str(cls.attr("__name__"));
    py::object table = py::getattr(cls, "table_name", py::none());
    if (!PyUnicode_Check(table.ptr()) || py::len(table) == 0)
        throw py::value_error(cname + " declares no table_name");
    d.table = table.cast<std::string>();
    d.pk = py::getattr(cls, "primary_key", py::none());
    if (!d.pk.is_none() && !PyUnicode_Check(d.pk.ptr())) throw py::type_error(cname + ".primary_key must be a str or None");
    d.fillable = name_list(cls, "fillable_fields");
    d.hidden = name_list(cls, "hidden_fields");
    add_unique(d.declared, d.pk);
    for (auto n : d.fillable) add_unique(d.declared, n);
    for (auto n : d.hidden) add_unique(d.declared, n);
    for (const char *n : {"id", "created_at", "updated_at"}) add_unique(d.declared, py::str(n));
    return d;
}

bool is_declared(const Decl &d, py::handle name) { return PyUnicode_Check(name.ptr()) && d.declared.contains(name); }

void require_column(const Decl &d, py::handle name, const char *what) {
    if (!is_declared(d, name)) {
        std::string cname = py::str(d.cls.attr("__name__"));
        throw py::value_error(std::string(what) + ": " + py::repr(name).cast<std::string>() +
                              " is not a declared column of " + cname);
    }
}

py::object sql() { return imp("psycopg2.sql"); }

py::object table_ident(const std::string &table) {
    py::list parts = py::str(table).attr("split")(".");
    return sql().attr("Identifier")(*parts);
}

py::object ident(py::handle name) { return sql().attr("Identifier")(name); }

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
    if (PyDict_Check(value.ptr()) || (json_column && !value.is_none()))
        return imp("psycopg2.extras").attr("Json")(json_ready(value));
    return py::reinterpret_borrow<py::object>(value);
}

py::object read_value(py::handle value) {
    static py::handle dt = leak(imp("datetime").attr("datetime"));
    if (py::isinstance(value, dt) && !value.attr("tzinfo").is_none())
        return value.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
    return py::reinterpret_borrow<py::object>(value);
}

py::list fetch_dicts(py::handle cur) {
    py::list out;
    py::object desc = cur.attr("description");
    if (desc.is_none()) return out;
    py::list names;
    for (auto col : desc) names.append(col.attr("name"));
    for (auto row : cur.attr("fetchall")()) {
        py::dict d;
        size_t i = 0;
        for (auto v : row) d[names[i++]] = read_value(v);
        out.append(d);
    }
    return out;
}

py::dict table_columns(py::handle cur, const Decl &d) {
    cur.attr("execute")(sql().attr("SQL")("SELECT * FROM {} LIMIT 0").attr("format")(table_ident(d.table)));
    py::dict cols;
    for (auto col : cur.attr("description")) cols[col.attr("name")] = col.attr("type_code");
    return cols;
}

bool is_json_type(py::handle type_code) {
    long oid = py::cast<long>(type_code);
    return oid == 114 || oid == 3802;  // json, jsonb
}

}  // namespace korvane::record
