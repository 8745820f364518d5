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

// Connections come from a pool shared by every record class (pool.cpp): an
// operation borrows one for its statements, which run in one transaction,
// committed on success and rolled back on failure; the connection then goes
// back.  The pool follows the POSTGRES_* settings (read at each borrow), holds
// at most KORVANE_AI_DB_POOL_SIZE connections (default 40, the size of the web
// framework's thread pool) and makes a caller wait while all are lent.
void close_quietly(py::handle conn);

struct Lease {
    py::object conn;
    py::object key;      // the settings it was opened with
    bool reused = false;  // taken from the idle list (may have gone stale)
};
Lease borrow();
// ok: committed; otherwise the connection is rolled back, or dropped when broken.
void give_back(Lease &lease, bool ok);
// A failure that says the connection itself is gone.
bool connection_lost(py::error_already_set &e, const Lease &lease);

template <typename F>
py::object with_cursor(F &&body) {
    for (int attempt = 0;; ++attempt) {
        Lease lease = borrow();
        bool committing = false;
        try {
            py::object cur = lease.conn.attr("cursor")();
            py::object out = body(cur);
            committing = true;
            lease.conn.attr("commit")();
            cur.attr("close")();
            give_back(lease, true);
            return out;
        } catch (py::error_already_set &e) {
            bool retry = attempt == 0 && lease.reused && !committing && connection_lost(e, lease);
            give_back(lease, false);
            if (retry) continue;  // a pooled connection the server had closed: once more on a new one
            throw;
        } catch (...) {
            give_back(lease, false);
            throw;
        }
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
void init_pool(py::module_ m);
void init_record(py::dict ns);

}  // namespace korvane::record
