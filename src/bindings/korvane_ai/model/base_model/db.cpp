// Declarations and SQL text for the record base.
#include "base_model.hpp"

namespace korvane::record {

namespace {

// Copies any iterable of column names into a new list; None gives an empty list, and any non-str
// item raises TypeError naming the declaration it came from.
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

// Appends only names not yet present (compared with ==), keeping first-seen order; a None name,
// such as a None primary_key, adds nothing.
void add_unique(py::list &l, py::handle name) {
    if (name.is_none()) return;
    int found = PySequence_Contains(l.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) l.append(name);
}

// A frozenset of the list, so is_declared tests membership in constant time.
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
    // table_name must be a non-empty str; anything else stops the class with ValueError before any
    // SQL is built.
    if (!PyUnicode_Check(table.ptr()) || py::len(table) == 0) throw py::value_error(d.name + " declares no table_name");
    d.table = table.cast<std::string>();
    d.from = qtable(d.table);
    d.pk = raw[1];
    if (!d.pk.is_none() && !PyUnicode_Check(d.pk.ptr())) throw py::type_error(d.name + ".primary_key must be a str or None");
    d.fillable = name_list(raw[2], "fillable_fields");
    d.hidden = name_list(raw[3], "hidden_fields");
    d.uuid_fields = py::tuple(name_list(raw[4], "_uuid_fields"));
    // Declared order is pk, fillable, hidden, then id/created_at/updated_at, duplicates dropped:
    // pk "id" with fillable ("name", "id") gives ["id", "name", "created_at", "updated_at"].
    add_unique(d.declared, d.pk);
    for (auto n : d.fillable) add_unique(d.declared, n);
    for (auto n : d.hidden) add_unique(d.declared, n);
    for (const char *n : {"id", "created_at", "updated_at"}) add_unique(d.declared, py::str(n));
    d.declared_set = frozen(d.declared);
    d.hidden_set = frozen(d.hidden);
    // The declarations are kept as read, so a later lookup can compare them and notice a changed
    // or reassigned list.
    for (int i = 0; i < 5; ++i) d.raw[i] = raw[i];
    return d;
}

bool is_declared(const Decl &d, py::handle name) {
    // A non-str name is simply not declared, rather than an error.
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

// Embedded quotes are doubled, and with for_params so is %, because the text later runs with a
// parameter tuple: a"b% becomes "a""b%%".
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
    // Fails for a non-str name or text that cannot be encoded as UTF-8; that Python error
    // propagates.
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
    // Rollback and close each swallow their own error, so close is still tried when rollback
    // fails.
    try {
        conn.attr("rollback")();
    } catch (py::error_already_set &) {
    }
    try {
        conn.attr("close")();
    } catch (py::error_already_set &) {
    }
}

}  // namespace korvane::record
