// Instance side of the record base: construction, save (insert or update),
// delete and the JSON-ready map.
#include "base_model.hpp"

namespace korvane::record {

namespace {

py::object S(const char *text) { return sql().attr("SQL")(text); }
py::object join(const char *sep, py::list parts) { return S(sep).attr("join")(parts); }
bool json_col(py::dict cols, py::handle name) { return cols.contains(name) && is_json_type(cols[name]); }

py::object first_row(py::handle cur) {
    py::list rows = fetch_dicts(cur);
    return py::len(rows) > 0 ? py::object(rows[0]) : py::none();
}

py::object insert(py::handle cur, const Decl &d, py::dict state, py::dict cols) {
    py::list names, params;
    auto add = [&](py::handle name) {
        if (!cols.contains(name) || !state.contains(name) || state[name].is_none() || names.contains(name)) return;
        names.append(name);
        params.append(adapt(state[name], json_col(cols, name)));
    };
    if (!d.pk.is_none()) add(d.pk);
    for (auto f : d.fillable) add(f);
    py::object t = table_ident(d.table), q;
    if (py::len(names) == 0) {
        q = S("INSERT INTO {} DEFAULT VALUES RETURNING *").attr("format")(t);
    } else {
        py::list idents, marks;
        for (auto n : names) {
            idents.append(ident(n));
            marks.append(sql().attr("Placeholder")());
        }
        q = S("INSERT INTO {} ({}) VALUES ({}) RETURNING *").attr("format")(t, join(", ", idents), join(", ", marks));
    }
    cur.attr("execute")(q, py::tuple(params));
    return first_row(cur);
}

py::object update(py::handle cur, const Decl &d, py::dict state, py::dict cols, const Identity &id) {
    py::list sets, params;
    for (auto f : d.fillable) {
        if (!cols.contains(f) || !state.contains(f) || (!d.pk.is_none() && f.equal(d.pk))) continue;
        sets.append(S("{} = {}").attr("format")(ident(f), sql().attr("Placeholder")()));
        params.append(adapt(state[f], json_col(cols, f)));
    }
    if (cols.contains("updated_at") && !d.fillable.contains("updated_at"))
        sets.append(S("{} = NOW()").attr("format")(ident(py::str("updated_at"))));
    auto [where, key_params] = key_condition(id, cols);
    for (auto p : key_params) params.append(p);
    py::object t = table_ident(d.table), q;
    if (py::len(sets) == 0)  // nothing to write: answer whether the row is there
        q = S("SELECT * FROM {} WHERE {} LIMIT 1").attr("format")(t, where);
    else
        q = S("UPDATE {} SET {} WHERE {} RETURNING *").attr("format")(t, join(", ", sets), where);
    cur.attr("execute")(q, py::tuple(params));
    return first_row(cur);
}

// A name the class declares as a column: its primary key, fillable and hidden
// fields, and id / created_at / updated_at. Only these become fields through
// construction, update() or a returned row; anything else a caller's map or a
// row carries (private state, method names, undeclared columns) is left out.
bool field_name(py::handle cls, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char *base : {"id", "created_at", "updated_at"}) {
        if (py::str(name).equal(py::str(base))) return true;
    }
    py::object pk = py::getattr(cls, "primary_key", py::none());
    if (!pk.is_none() && pk.equal(name)) return true;
    for (const char *attr : {"fillable_fields", "hidden_fields"}) {
        py::object names = py::getattr(cls, attr, py::none());
        if (names.is_none()) continue;
        int found = PySequence_Contains(names.ptr(), name.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

void set_fields(py::handle self, py::handle fields) {
    py::object cls = py::type::of(self);
    py::list items = py::reinterpret_borrow<py::dict>(fields).attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (field_name(cls, kv[0])) py::setattr(self, kv[0], kv[1]);
    }
}

bool failed(py::error_already_set &e, py::handle self, const char *what) {
    if (!e.matches(imp("psycopg2").attr("Error"))) return false;
    std::string cname = py::str(py::type::of(self).attr("__name__"));
    // First line only: the server's DETAIL lines quote row values ("Failing row
    // contains (...)"), hidden columns such as password hashes among them.
    std::string text = error_text(e);
    text = text.substr(0, text.find('\n'));
    log_error(logger(), std::string("Failed to ") + what + " " + cname + ": " + text);
    return true;
}

}  // namespace

void init_record(py::dict ns) {
    ns["__init__"] = method("__init__", [](py::object self, py::kwargs fields) { set_fields(self, fields); },
                            py::arg("self"),
                            "A new record from keyword fields; keys that are no declared column are ignored.");

    // Declared columns never given read as None.
    ns["__getattr__"] = method("__getattr__", [](py::object self, py::str name) -> py::object {
        if (is_declared(declared(py::type::of(self)), name)) return py::none();
        throw py::attribute_error("'" + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                  "' object has no attribute '" + name.cast<std::string>() + "'");
    }, py::arg("self"), py::arg("name"));

    ns["save"] = method("save", [](py::object self) -> bool {
        Decl d = declared(py::type::of(self));
        py::dict state = self.attr("__dict__");
        bool stored = state.contains("_korvane_stored") && py::bool_(state["_korvane_stored"]);
        try {
            py::object row = with_cursor([&](py::object cur) -> py::object {
                py::dict cols = table_columns(cur, d);
                // Only a record loaded or saved here updates; a new one inserts, also
                // with a key its caller gave (a taken key fails, no other row changes).
                if (!stored) return insert(cur, d, state, cols);
                return update(cur, d, state, cols, identity(cur, d, cols, state));
            });
            if (row.is_none()) return false;  // stored row no longer exists
            set_fields(self, row);
            mark_stored(self, d);
            return true;
        } catch (py::error_already_set &e) {
            if (failed(e, self, "save")) return false;
            throw;
        }
    }, py::arg("self"), "Insert a new record or update the stored one; True on success.");

    ns["delete"] = method("delete", [](py::object self) -> bool {
        Decl d = declared(py::type::of(self));
        py::dict state = self.attr("__dict__");
        bool stored = state.contains("_korvane_stored") && py::bool_(state["_korvane_stored"]);
        if (!d.pk.is_none() && (!state.contains(d.pk) || state[d.pk].is_none())) return false;
        try {
            py::object n = with_cursor([&](py::object cur) -> py::object {
                py::dict cols = table_columns(cur, d);
                Identity id = identity(cur, d, cols, state);
                if (!stored && !id.complete) return py::int_(0);  // nothing names a row
                auto [where, params] = key_condition(id, cols);
                cur.attr("execute")(S("DELETE FROM {} WHERE {}").attr("format")(table_ident(d.table), where),
                                    py::tuple(params));
                return cur.attr("rowcount");
            });
            if (n.cast<long>() <= 0) return false;
            state["_korvane_stored"] = false;
            return true;
        } catch (py::error_already_set &e) {
            if (failed(e, self, "delete")) return false;
            throw;
        }
    }, py::arg("self"), "Remove the stored row; True when a row was removed. The object keeps its fields.");

    ns["update"] = method("update", [](py::object self, py::kwargs fields) {
        set_fields(self, fields);
        return self.attr("save")();
    }, py::arg("self"), "Set the given fields and save.");

    ns["to_dict"] = method("to_dict", [](py::object self) {
        Decl d = declared(py::type::of(self));
        py::dict state = self.attr("__dict__");
        py::list keys;
        auto add = [&](py::handle k) {
            if (PyUnicode_Check(k.ptr()) && !py::str(k).cast<std::string>().starts_with("_") && !keys.contains(k))
                keys.append(k);
        };
        if (!d.pk.is_none()) add(d.pk);
        for (auto f : d.fillable) add(f);
        for (auto kv : state) add(kv.first);
        py::dict out;
        for (auto k : keys) {
            if (d.hidden.contains(k)) continue;
            out[k] = json_ready(py::getattr(self, k, py::none()));
        }
        return out;
    }, py::arg("self"), "Fields as a JSON-ready dict (ISO times, UUIDs as text), without hidden_fields.");

    ns["__repr__"] = method("__repr__", [](py::object self) {
        py::object cls = py::type::of(self);
        py::object pk = py::getattr(cls, "primary_key", py::none());
        std::string key = pk.is_none() ? "id" : py::str(pk).cast<std::string>();
        return "<" + py::str(cls.attr("__name__")).cast<std::string>() + "(" + key + "=" +
               py::repr(py::getattr(self, key.c_str(), py::none())).cast<std::string>() + ")>";
    }, py::arg("self"));
}

}  // namespace korvane::record
