// Instance side of the record base: save (insert or update), delete, update
// and the attribute fallback.  Each is one statement on an autocommit
// connection (a lone statement is its own transaction).
#include "base_model.hpp"

#include "korvane/records.hpp"

namespace korvane::record {

namespace {

py::object first_row(py::handle cur) {
    py::list rows = fetch_dicts(cur);
    return py::len(rows) > 0 ? py::object(rows[0]) : py::none();
}

bool has_key(py::dict state, py::handle name) {
    int found = PyDict_Contains(state.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

std::string join(const std::vector<std::string> &parts, const char *sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// The columns a new record writes: its key and fillable fields holding a value.
py::list insert_names(const Decl &d, py::dict state) {
    py::list names;
    auto add = [&](py::handle name) {
        if (!has_key(state, name) || state[name].is_none()) return;
        int dup = PySequence_Contains(names.ptr(), name.ptr());
        if (dup < 0) throw py::error_already_set();
        if (!dup) names.append(name);
    };
    if (!d.pk.is_none()) add(d.pk);
    for (auto f : d.fillable) add(f);
    return names;
}

py::object insert(py::handle cur, const Decl &d, py::dict state, Columns &cols) {
    py::list wanted = insert_names(d, state);
    for (auto n : wanted) {
        if (!cols.has(n)) {  // a value for a column the kept list does not know: read the table again
            cols.refresh();
            break;
        }
    }
    std::vector<std::string> idents;
    py::list params;
    for (auto n : wanted) {
        if (!cols.has(n)) continue;
        idents.push_back(qident(n));
        params.append(adapt(state[n], cols.json(n)));
    }
    std::string q;
    if (idents.empty()) {
        q = "INSERT INTO " + d.from + " DEFAULT VALUES RETURNING *";
    } else {
        std::vector<std::string> marks(idents.size(), "%s");
        q = "INSERT INTO " + d.from + " (" + join(idents, ", ") + ") VALUES (" + join(marks, ", ") + ") RETURNING *";
    }
    cur.attr("execute")(q, py::tuple(params));
    return first_row(cur);
}

// Only the fillable fields changed since the record was loaded or last saved
// (saved.cpp); updated_at is set by every save, as before.
py::object update(py::handle cur, const Decl &d, py::dict state, Columns &cols) {
    py::object saved = saved_fields(state);
    py::list dirty;
    for (auto f : d.fillable) {
        if ((d.pk.is_none() || !f.equal(d.pk)) && changed(saved, state, f)) dirty.append(f);
    }
    for (auto f : dirty) {
        if (!cols.has(f)) {  // a value for a column the kept list does not know: read the table again
            cols.refresh();
            break;
        }
    }
    Identity id = identity(cur, d, cols, state);
    std::vector<std::string> sets;
    py::list params;
    for (auto f : dirty) {
        if (!cols.has(f)) continue;
        sets.push_back(qident(f) + " = %s");
        params.append(adapt(state[f], cols.json(f)));
    }
    py::str updated_at("updated_at");
    int fillable_stamp = PySequence_Contains(d.fillable.ptr(), updated_at.ptr());
    if (fillable_stamp < 0) throw py::error_already_set();
    if (cols.has(updated_at) && !fillable_stamp) sets.push_back(qident(updated_at) + " = NOW()");
    auto [where, key_params] = key_condition(id, cols);
    for (auto p : key_params) params.append(p);
    std::string q;
    if (sets.empty())  // nothing to write: answer whether the row is there
        q = "SELECT * FROM " + d.from + " WHERE " + where + " LIMIT 1";
    else
        q = "UPDATE " + d.from + " SET " + join(sets, ", ") + " WHERE " + where + " RETURNING *";
    cur.attr("execute")(q, py::tuple(params));
    return first_row(cur);
}

bool failed(py::error_already_set &e, const Decl &d, const char *what) {
    if (!e.matches(imp("psycopg2").attr("Error"))) return false;
    // First line only: the server's DETAIL lines quote row values ("Failing row
    // contains (...)"), hidden columns such as password hashes among them.
    std::string text = error_text(e);
    text = text.substr(0, text.find('\n'));
    log_error(logger(), std::string("Failed to ") + what + " " + d.name + ": " + text);
    return true;
}

// Why save() failed, kept on the instance (korvane/records.hpp): a caller can so
// tell a row refused as a duplicate from one whose fate is unknown.
void keep_failure(py::dict state, py::error_already_set &e) {
    py::object err = e.value();
    py::object code = py::getattr(err, "pgcode", py::none());
    py::object diag = py::getattr(err, "diag", py::none());
    py::object constraint = diag.is_none() ? py::none() : py::getattr(diag, "constraint_name", py::none());
    state[kSaveFailure] = py::make_tuple(code, constraint);
}

bool stored_flag(py::dict state) {
    PyObject *v = PyDict_GetItemString(state.ptr(), "_korvane_stored");
    return v != nullptr && PyObject_IsTrue(v) == 1;
}

}  // namespace

void init_record(py::dict ns) {
    // Declared columns never given read as None.
    ns["__getattr__"] = method("__getattr__", [](py::object self, py::str name) -> py::object {
        DeclRef d = declared(py::type::of(self));
        if (is_declared(*d, name)) return py::none();
        throw py::attribute_error("'" + d->name + "' object has no attribute '" + name.cast<std::string>() + "'");
    }, py::arg("self"), py::arg("name"));

    ns["save"] = method("save", [](py::object self) -> bool {
        DeclRef dref = declared(py::type::of(self));
        const Decl &d = *dref;
        py::dict state = self.attr("__dict__");
        bool stored = stored_flag(state);
        if (PyDict_DelItemString(state.ptr(), kSaveFailure) < 0) PyErr_Clear();  // absent: nothing to forget
        try {
            py::object row = with_columns(d, [&](py::object cur, Columns &cols) -> py::object {
                // Only a record loaded or saved here updates; a new one inserts, also
                // with a key its caller gave (a taken key fails, no other row changes).
                if (!stored) return insert(cur, d, state, cols);
                return update(cur, d, state, cols);
            }, Tx::Write);
            if (row.is_none()) return false;  // stored row no longer exists
            set_fields(self, d, row, false);
            mark_stored(self, d);
            return true;
        } catch (py::error_already_set &e) {
            if (!failed(e, d, "save")) throw;
            keep_failure(state, e);
            return false;
        }
    }, py::arg("self"), "Insert a new record or update the stored one; True on success.");

    ns["delete"] = method("delete", [](py::object self) -> bool {
        DeclRef dref = declared(py::type::of(self));
        const Decl &d = *dref;
        py::dict state = self.attr("__dict__");
        bool stored = stored_flag(state);
        if (!d.pk.is_none() && (!has_key(state, d.pk) || state[d.pk].is_none())) return false;
        try {
            py::object n = with_columns(d, [&](py::object cur, Columns &cols) -> py::object {
                Identity id = identity(cur, d, cols, state);
                if (!stored && !id.complete) return py::int_(0);  // nothing names a row
                auto [where, params] = key_condition(id, cols);
                cur.attr("execute")("DELETE FROM " + d.from + " WHERE " + where, py::tuple(params));
                return cur.attr("rowcount");
            }, Tx::Write);
            if (n.cast<long>() <= 0) return false;
            state["_korvane_stored"] = false;
            return true;
        } catch (py::error_already_set &e) {
            if (failed(e, d, "delete")) return false;
            throw;
        }
    }, py::arg("self"), "Remove the stored row; True when a row was removed. The object keeps its fields.");

    ns["update"] = method("update", [](py::object self, py::kwargs fields) {
        DeclRef d = declared(py::type::of(self));
        set_fields(self, *d, fields, false);
        return self.attr("save")();
    }, py::arg("self"), "Set the given fields and save.");

    ns["__repr__"] = method("__repr__", [](py::object self) {
        py::object cls = py::type::of(self);
        py::object pk = py::getattr(cls, "primary_key", py::none());
        std::string key = pk.is_none() ? "id" : py::str(pk).cast<std::string>();
        return "<" + py::str(cls.attr("__name__")).cast<std::string>() + "(" + key + "=" +
               py::repr(py::getattr(self, key.c_str(), py::none())).cast<std::string>() + ")>";
    }, py::arg("self"));
}

}  // namespace korvane::record
