// korvane_ai.model.base_model: the active-record base over PostgreSQL.
// Table and column names come only from the class's declarations (and the
// column names of rows the database hands back); every value is a %s parameter.
#pragma once

#include "korvane/glue.hpp"

#include <string>

namespace korvane::record {

// What a record class declares, read from the class at each use.
struct Decl {
    py::object cls;
    std::string table;
    py::object pk;        // str or None
    py::list fillable;
    py::list hidden;
    py::list declared;    // pk + fillable + hidden + id/created_at/updated_at, no repeats
};

Decl declared(py::handle cls);
bool is_declared(const Decl &d, py::handle name);
// ValueError before any SQL when `name` is not a declared column.
void require_column(const Decl &d, py::handle name, const char *what);

py::object sql();                                // psycopg2.sql
py::object table_ident(const std::string &table);  // "schema"."table" from "schema.table"
py::object ident(py::handle name);

// One connection per operation: opened from the POSTGRES_* settings, committed
// and closed on success, rolled back and closed on failure.
py::object connect();
void close_quietly(py::handle conn);

template <typename F>
py::object with_cursor(F &&body) {
    py::object conn = connect();
    try {
        py::object cur = conn.attr("cursor")();
        py::object out = body(cur);
        conn.attr("commit")();
        cur.attr("close")();
        conn.attr("close")();
        return out;
    } catch (...) {
        close_quietly(conn);
        throw;
    }
}

// Values going in (maps become JSON) and coming out (aware times become naive local).
py::object adapt(py::handle value, bool json_column);
py::object read_value(py::handle value);
py::list fetch_dicts(py::handle cur);
// Column name -> type code of the table, in table order (SELECT * ... LIMIT 0).
py::dict table_columns(py::handle cur, const Decl &d);
bool is_json_type(py::handle type_code);

// JSON-ready copy: datetimes as ISO text, Decimal as float, UUID as text.
py::object json_ready(py::handle value);

// A record of `cls` from a fetched row, marked as stored.
py::object from_row(py::handle cls, py::dict row);
void mark_stored(py::handle self, const Decl &d);

// The columns and values that address a record's row (identity.cpp).
struct Identity {
    py::list names;
    py::list values;
    bool key = false;       // a primary key, identity_fields or the table's own unique key
    bool complete = false;  // a key with every value set: the row is addressable even if never loaded
};
Identity identity(py::handle cur, const Decl &d, py::dict cols, py::dict state);
// "col = %s AND ..." (IS NULL for None values) and its parameters.
std::pair<py::object, py::list> key_condition(const Identity &id, py::dict cols);

py::object logger();

void init_queries(py::dict ns);
void init_record(py::dict ns);

}  // namespace korvane::record
