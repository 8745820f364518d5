// korvane_ai.database.connection: DatabaseConnection, a small layer over a
// psycopg2 thread-safe pool.  Settings not given to the constructor are read
// from POSTGRES_* when connecting (same names and defaults as the rest of the
// package).  Every call borrows one connection, commits on success, rolls back
// on failure and gives the connection back.
#include "connection.hpp"

#include "korvane/pgconnect.hpp"
#include "korvane/pydef.hpp"

namespace {

// Turns the cursor's result into one dict per row, keyed by column name. When there is no result
// set (description is None, as after an UPDATE without RETURNING), it returns an empty list.
py::list rows_of(py::handle cur) {
    py::list out;
    py::object desc = cur.attr("description");
    if (desc.is_none()) return out;
    py::list names;
    for (auto col : desc) names.append(col.attr("name"));
    for (auto row : cur.attr("fetchall")()) {
        py::dict d;
        size_t i = 0;
        // Values are matched to names by position; two columns with the same name keep only the
        // later value.
        for (auto v : row) d[names[i++]] = v;
        out.append(d);
    }
    return out;
}

// Accepts plain text or a psycopg2.sql Composable (such as sql.SQL combined with sql.Identifier);
// anything else raises a type error naming arg.
void check_sql(py::handle sql, const char *arg) {
    if (!PyUnicode_Check(sql.ptr()) && !py::isinstance(sql, korvane::imp("psycopg2.sql").attr("Composable")))
        korvane::raise_arg_type(arg, "str", sql);
}

void run(py::handle cur, py::handle sql, py::handle params) {
    // Without parameters the text goes as written: a '%' in it is no placeholder.
    if (params.is_none()) cur.attr("execute")(sql);
    else cur.attr("execute")(sql, params);
}

// Borrow a connection, run `body(cursor)` in one transaction, give it back.
template <typename F>
py::object with_transaction(py::object self, F &&body) {
    // connect opens the pool on first use, and again in a forked child, so callers need not call
    // connect themselves.
    dbconn::connect(self);
    py::object pool = self.attr("pool");
    py::object conn = pool.attr("getconn")();
    py::object out;
    try {
        py::object cur = conn.attr("cursor")();
        try {
            out = body(cur);
        } catch (...) {
            cur.attr("close")();
            throw;
        }
        cur.attr("close")();
        // The commit happens only after body has returned; a failing commit lands in the outer
        // handler and is rolled back.
        conn.attr("commit")();
    } catch (...) {
        bool broken = false;
        try {
            conn.attr("rollback")();
        } catch (py::error_already_set &) {
            broken = true;  // the connection itself is gone: drop it from the pool
        }
        // A connection reporting closed also counts as broken. putconn with close=True discards it
        // instead of returning it to the pool for reuse.
        broken = broken || py::cast<long>(conn.attr("closed")) != 0;
        pool.attr("putconn")(conn, py::arg("close") = broken);
        // The original error is re-raised after the connection is handed back, so the pool does
        // not lose a slot on failure.
        throw;
    }
    pool.attr("putconn")(conn);
    return out;
}

py::list execute_query(py::object self, py::object sql, py::object params) {
    check_sql(sql, "sql");
    return with_transaction(self, [&](py::object cur) -> py::object {
        run(cur, sql, params);
        return rows_of(cur);
    });
}

py::object execute_command(py::object self, py::object sql, py::object params) {
    check_sql(sql, "sql");
    return with_transaction(self, [&](py::object cur) -> py::object {
        run(cur, sql, params);
        // The driver's rowcount for the statement, which is -1 when the count is not known.
        return cur.attr("rowcount");
    });
}

// Several statements, all or nothing: each entry is a statement text or a
// (statement, parameters) pair.
py::object execute_transaction(py::object self, py::object statements) {
    korvane::require(statements, korvane::Kind::List, "statements");
    py::list steps;
    for (auto item : statements) {
        // Only a tuple of exactly two items counts as a (statement, params) pair. A list or a
        // tuple of any other length is checked as a statement itself and fails the text check.
        if (PyTuple_Check(item.ptr()) && py::len(item) == 2) {
            check_sql(item[py::int_(0)], "statements");
            steps.append(item);
        } else {
            check_sql(item, "statements");
            // Plain texts become (text, None), so run sends them without parameters and a '%' in
            // them stays literal.
            steps.append(py::make_tuple(item, py::none()));
        }
    }
    // Every entry is validated before the transaction opens, so a bad entry raises before any
    // connection is borrowed.
    return with_transaction(self, [&](py::object cur) -> py::object {
        long total = 0;
        for (auto step : steps) {
            run(cur, step[py::int_(0)], step[py::int_(1)]);
            long n = cur.attr("rowcount").cast<long>();
            // Negative counts are skipped: rowcounts 3, -1 and 2 add up to 5.
            if (n > 0) total += n;
        }
        return py::int_(total);
    });
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "PostgreSQL connection layer (psycopg2 pool; POSTGRES_* settings read when connecting).";
    // The driver is imported when the module loads, so a missing psycopg2 fails at import rather
    // than at the first query.
    korvane::pg::import_driver();
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] =
        "Pooled PostgreSQL access.  Construction never connects; connect() opens the pool.\n"
        "Each execute_* call borrows one connection and runs in its own transaction:\n"
        "committed when it returns, rolled back when it raises.";
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("__init__",
        "self, host=None, port=None, database=None, user=None, password=None, *, min_connections=1, "
        "max_connections=10",
        "self, host, port, database, user, password, min_connections, max_connections", py::cpp_function(&dbconn::init_impl),
        "Settings left as None are read from POSTGRES_HOST, _PORT, _DB, _USER and _PASSWORD at connect().");
    def("connect", "self", "self", py::cpp_function(&dbconn::connect), "Open the pool (once); a failure raises.");
    def("close", "self", "self", py::cpp_function(&dbconn::close_pool), "Close every pooled connection.");
    def("execute_query", "self, sql, params=None", "self, sql, params", py::cpp_function(&execute_query),
        "Run a query; its rows as dicts keyed by column name (an empty list when none).");
    def("execute_command", "self, sql, params=None", "self, sql, params", py::cpp_function(&execute_command),
        "Run one statement; the number of rows it affected.");
    def("execute_transaction", "self, statements", "self, statements", py::cpp_function(&execute_transaction),
        "Run statements (texts or (text, params) pairs) in one transaction; the rows affected in all.");
    // disconnect is the same function as close.
    ns["disconnect"] = ns["close"];
    korvane::new_class(m, "DatabaseConnection", py::make_tuple(), ns);
}
