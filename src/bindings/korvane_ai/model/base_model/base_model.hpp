// korvane_ai.model.base_model: the active-record base over PostgreSQL.
// Table and column names come only from the class's declarations (and the
// column names of rows the database hands back); every value is a %s parameter.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/process.hpp"

#include <memory>
#include <string>

namespace korvane::record {

// What a record class declares.  Read once per class and kept (schema.cpp);
// each use checks that the class still declares the same (a changed or
// reassigned list is read again), so the record base never reflects per row.
struct Decl {
    py::object cls;
    std::string table;
    std::string from;     // the table as SQL text: "schema"."table", % doubled
    std::string name;     // the class's __name__
    py::object pk;        // str or None
    py::list fillable;
    py::list hidden;
    py::list declared;    // pk + fillable + hidden + id/created_at/updated_at, no repeats
    py::object declared_set, hidden_set;  // frozensets of the two
    py::tuple uuid_fields;                // _uuid_fields: given as text, a field becomes uuid.UUID
    py::object raw[5];                    // the declarations as read, to notice changes
    py::tuple snapshot[5];
};
using DeclRef = std::shared_ptr<const Decl>;

DeclRef declared(py::handle cls);
Decl build_decl(py::handle cls, py::object raw[5]);
bool is_declared(const Decl &d, py::handle name);
// ValueError before any SQL when `name` is not a declared column.
void require_column(const Decl &d, py::handle name, const char *what);

// SQL text.  Identifiers are double-quoted (quotes doubled); the text is run
// with a parameter tuple, so a % in a name is doubled too.
std::string qident(py::handle name);
std::string qtable(const std::string &table, bool for_params = true);
py::object sql();  // psycopg2.sql (callers' Composable statements)

// Connections come from a pool shared by every record class (pool.cpp).
// Pooled connections are in autocommit: a lone statement is its own
// transaction (no BEGIN/COMMIT round trips); Block runs the body's
// statements in one transaction, committed on success and rolled back on
// failure.  The pool follows the POSTGRES_* settings (read at each borrow),
// holds at most KORVANE_AI_DB_POOL_SIZE connections (default 40, the size of
// the web framework's thread pool) and makes a caller wait while all are lent.
enum class Tx {
    Block,  // one transaction; a pooled connection found closed is replaced and the body run again
    Body,   // one transaction around a caller's code, never run twice (its effects may reach
            // beyond the transaction, or it may have committed on its own)
    Read,   // autocommit, run again on a new connection as Block is
    Write,  // autocommit, never run twice (the server may have applied it)
};

void close_quietly(py::handle conn);

// The lending limit (lending.cpp): at most `size` connections lent at once; take
// waits (GIL released) up to `seconds` and answers false when none came free.
struct Slots;
Slots *new_slots(long size);
bool take_slot(Slots &s, double seconds);
void give_slot(Slots &s);
py::tuple settings();            // the POSTGRES_* settings, in connect order
std::string local_offset();      // "+05:30"
py::object open_connection(py::tuple key);
void set_zone(py::handle conn, const std::string &zone);

struct Lease {
    py::object conn;
    py::object key;      // the settings it was opened with
    bool reused = false;  // taken from the idle list (may have gone stale)
    pid_t pid = 0;        // the process it was lent to
};
Lease borrow();
// ok: finished; otherwise the connection is rolled back, or dropped when broken.
// A lease that a forked child inherited is left alone: nothing is sent on it.
void give_back(Lease &lease, bool ok);
// psycopg2.InterfaceError for a lease this process did not borrow (a body that
// forked, seen in the child): nothing is committed on it.
[[noreturn]] void refuse_foreign();
// A failure that says the connection itself is gone.
bool connection_lost(py::error_already_set &e, const Lease &lease);
void set_autocommit(py::handle conn, bool on);

template <typename F>
py::object with_cursor(F &&body, Tx tx = Tx::Block) {
    for (int attempt = 0;; ++attempt) {
        Lease lease = borrow();
        bool committing = false;
        try {
            bool block = tx == Tx::Block || tx == Tx::Body;
            if (block) set_autocommit(lease.conn, false);
            py::object cur = lease.conn.attr(KORVANE_NAME("cursor"))();
            py::object out = body(cur);
            if (lease.pid != this_process()) refuse_foreign();
            committing = true;
            if (block) lease.conn.attr(KORVANE_NAME("commit"))();
            cur.attr(KORVANE_NAME("close"))();
            give_back(lease, true);
            return out;
        } catch (py::error_already_set &e) {
            bool retry = attempt == 0 && (tx == Tx::Block || tx == Tx::Read) && lease.reused && !committing &&
                         lease.pid == this_process() && connection_lost(e, lease);
            give_back(lease, false);
            if (retry) continue;  // a pooled connection the server had closed: once more on a new one
            throw;
        } catch (...) {
            give_back(lease, false);
            throw;
        }
    }
}

// The columns of a record's table (name -> type code, table order), kept per
// table for the process and read again when a migration is applied or rolled
// back here, when a statement meets a column the list does not know, or when
// the pool's settings change.
struct Columns {
    const Decl &d;
    py::handle cur;
    py::dict types;
    bool fresh = false;  // read during this operation

    Columns(const Decl &d, py::handle cur);
    bool has(py::handle name) const;
    bool json(py::handle name) const;
    long code(py::handle name) const;
    // Read again unless read during this operation; true when read now.
    bool refresh();
};
void forget_columns(const std::string &table);
void forget_all_columns();
// A statement that failed because a kept column list is out of date.
bool stale_columns(py::error_already_set &e);

// with_cursor for the record operations: the body gets the table's columns;
// when a statement built from a kept list fails as stale, the list is read
// again and the operation runs once more (a failed statement changed nothing).
template <typename F>
py::object with_columns(const Decl &d, F &&body, Tx tx) {
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        try {
            return with_cursor([&](py::object cur) -> py::object {
                Columns cols(d, cur);
                try {
                    py::object out = body(cur, cols);
                    fresh = cols.fresh;
                    return out;
                } catch (...) {
                    fresh = cols.fresh;
                    throw;
                }
            }, tx);
        } catch (py::error_already_set &e) {
            if (attempt > 0 || fresh || !stale_columns(e)) throw;
            forget_columns(d.table);
        }
    }
}

// Values going in (maps become JSON) and coming out (aware times become naive local).
py::object adapt(py::handle value, bool json_column);
py::object read_value(py::handle value);
py::list fetch_dicts(py::handle cur);
bool is_json_type(py::handle type_code);

// JSON-ready copy: datetimes as ISO text, Decimal as float, UUID as text.
py::object json_ready(py::handle value);
// values.cpp: uuid and uuid[] read as uuid.UUID; canonical text as a UUID (else
// UUID's own parsing); an exact uuid.UUID as its SQL literal (else null).
void register_uuid_casters(py::handle conn);
py::object text_uuid(py::handle text);
py::object uuid_param(py::handle value);
// json and jsonb read as json.loads reads them, without its Python frames per value.
void register_json_casters(py::handle conn);

// A record of `cls` from a fetched row, marked as stored.
py::object from_row(py::handle cls, py::handle row);
// saved.cpp: marks a record as stored and keeps what its declared fields hold
// now (under kSaved); an update writes only the fillable fields that changed
// since (`changed`: present on the record, and not the same value as kept or
// set by a record operation, korvane/records.hpp's kAssigned).
inline constexpr const char *kSaved = "_korvane_saved";
void mark_stored(py::handle self, const Decl &d);
py::object saved_fields(py::dict state);  // the kept map, or None
bool changed(py::handle saved, py::dict state, py::handle name);
// Declared fields from a mapping (keys that are no declared column are
// ignored); with `ids`, then the _uuid_fields given as text become UUIDs, as
// the base's __init__ does.
void set_fields(py::handle self, const Decl &d, py::handle fields, bool ids);

// The columns and values that address a record's row (identity.cpp).
struct Identity {
    py::list names;
    py::list values;
    bool key = false;       // a primary key, identity_fields or the table's own unique key
    bool complete = false;  // a key with every value set: the row is addressable even if never loaded
};
Identity identity(py::handle cur, const Decl &d, const Columns &cols, py::dict state);
// "col = %s AND ..." (IS NULL for None values) and its parameters.
std::pair<std::string, py::list> key_condition(const Identity &id, const Columns &cols);

py::object logger();

void init_queries(py::dict ns);
void init_pool(py::module_ m);
void init_record(py::dict ns);
void init_fields(py::handle cls);
void init_schema(py::module_ m);

}  // namespace korvane::record
