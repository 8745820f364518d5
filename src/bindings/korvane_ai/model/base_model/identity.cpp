// How save and delete address a row.  With a primary key: that column.  Without
// one: the class's identity_fields, else the table's own primary or unique key
// (read from the catalogue, used only when every column of it is declared), else
// every fillable column.  A stored record is addressed by the values it was
// loaded or saved with; a record built from a raw row by the values it holds.
#include "base_model.hpp"

namespace korvane::record {

namespace {

// Columns of the table's primary key first, then of its unique indexes (fewest
// columns first); plain column indexes only, no expressions or predicates.
py::list table_key(py::handle cur, const Decl &d) {
    cur.attr("execute")(
        "SELECT array_agg(a.attname::text ORDER BY k.ord) "
        "FROM pg_index i "
        "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
        "WHERE i.indrelid = %s::regclass AND i.indisunique AND i.indexprs IS NULL "
        "AND i.indpred IS NULL AND k.ord <= i.indnkeyatts "
        "GROUP BY i.indexrelid, i.indisprimary "
        "ORDER BY i.indisprimary DESC, count(*), i.indexrelid",
        py::make_tuple(qtable(d.table, false)));
    for (auto row : cur.attr("fetchall")()) {
        py::list names = row[py::int_(0)];
        bool all_declared = py::len(names) > 0;
        for (auto n : names) all_declared = all_declared && is_declared(d, n);
        if (all_declared) return names;
    }
    return py::list();
}

bool stored_flag(py::dict state) {
    return state.contains("_korvane_stored") && py::bool_(state["_korvane_stored"]);
}

}  // namespace

Identity identity(py::handle cur, const Decl &d, const Columns &cols, py::dict state) {
    Identity id;
    bool stored = stored_flag(state);
    if (!d.pk.is_none()) {
        id.names.append(d.pk);
        id.key = true;
    } else {
        py::object declared_fields = py::getattr(d.cls, "identity_fields", py::none());
        if (!declared_fields.is_none()) {
            for (auto c : declared_fields) {
                require_column(d, c, "identity_fields");
                id.names.append(c);
            }
            id.key = true;
        } else {
            id.names = table_key(cur, d);
            id.key = py::len(id.names) > 0;
        }
        if (!id.key) {
            // Last resort: every fillable column (plain json has no equality operator).
            for (auto f : d.fillable) {
                if (cols.has(f) && cols.code(f) != 114) id.names.append(f);
            }
        }
    }
    py::dict source = state;
    py::object saved = saved_fields(state);
    if (stored && d.pk.is_none() && !saved.is_none()) source = saved;
    id.complete = id.key;
    for (auto n : id.names) {
        py::object v = source.contains(n) ? py::object(source[n]) : py::object(py::none());
        id.complete = id.complete && !v.is_none();
        id.values.append(v);
    }
    return id;
}

std::pair<std::string, py::list> key_condition(const Identity &id, const Columns &cols) {
    std::string where;
    py::list params;
    for (size_t i = 0; i < py::len(id.names); ++i) {
        py::object name = id.names[i], value = id.values[i];
        if (!where.empty()) where += " AND ";
        if (value.is_none()) {
            where += qident(name) + " IS NULL";
        } else {
            where += qident(name) + " = %s";
            params.append(adapt(value, cols.json(name)));
        }
    }
    if (where.empty()) where = "FALSE";  // nothing addresses the row
    return {where, params};
}

}  // namespace korvane::record
