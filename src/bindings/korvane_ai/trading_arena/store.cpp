// Position store: one position and its opening order written to PostgreSQL.
#include "arena_binding.hpp"

#include "korvane/pgconnect.hpp"

namespace kta {

namespace {

// Nine %s placeholders, filled in column order by save_position; psycopg2 passes the values
// separately from the text. RETURNING id hands back the new row's key for the order row.
const char *kPositionSql = R"(
            INSERT INTO trading.positions
            (symbol, side, quantity, entry_price, current_price, pnl,
             stop_loss, take_profit, status)
            VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)
            RETURNING id
)";

// Seven placeholders; position_id takes the id returned by the position insert, so this statement
// has to run second.
const char *kOrderSql = R"(
            INSERT INTO trading.orders
            (position_id, symbol, order_type, side, quantity, price, status)
            VALUES (%s, %s, %s, %s, %s, %s, %s)
)";

py::object env_get(py::handle environ, const char *key, const char *def) { return environ.attr("get")(key, def); }

// Close failures that are ordinary Exceptions are logged at debug and dropped, so closing never
// replaces the outcome of the save; anything outside Exception still propagates.
void close_quietly(py::handle obj) {
    try {
        obj.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_debug(g_logger, "Closing the database handle failed: " + korvane::error_text(e));
    }
}

void save_position(py::object /*self*/, py::object position) {
    // Set only after the commit; the outer handler reads it to tell a failed save from a failure
    // during clean-up.
    bool stored = false;
    try {
        py::object psycopg2 = py::module_::import("psycopg2");
        py::object environ = korvane::imp("os").attr("environ");
        // Lower-cased before comparing, so "TRUE" switches storing on while "1" or "yes" do not;
        // when it is off the function returns before connecting.
        std::string flag = py::str(env_get(environ, "KORVANE_AI_ENABLE_DB", "false").attr("lower")());
        if (flag != "true") return;
        // the password comes from the environment (its default is a setting too) and is never logged
        py::dict kw;
        kw["host"] = env_get(environ, "POSTGRES_HOST", "localhost");
        kw["port"] = env_get(environ, "POSTGRES_PORT", "5432");
        kw["database"] = env_get(environ, "POSTGRES_DB", "korvane_ai");
        kw["user"] = env_get(environ, "POSTGRES_USER", "korvane_user");
        kw["password"] = env_get(environ, "POSTGRES_PASSWORD", "mosaic_lanterns");
        py::object conn = korvane::pg::connect(kw);
        py::object position_id;
        try {
            py::object cur = conn.attr("cursor")();
            try {
                // Upper-cased once and written to both rows, e.g. "long" becomes "LONG".
                py::object side = position.attr("side").attr("upper")();
                py::object symbol = position.attr("symbol"), size = position.attr("size");
                py::object entry = position.attr("entry_price");
                cur.attr("execute")(kPositionSql,
                                    py::make_tuple(symbol, side, size, entry, position.attr("current_price"),
                                                   position.attr("pnl"), position.attr("stop_loss"),
                                                   position.attr("take_profit"), "OPEN"));
                position_id = cur.attr("fetchone")()[py::int_(0)];
                cur.attr("execute")(kOrderSql, py::make_tuple(position_id, symbol, "MARKET", side, size, entry, "FILLED"));
                // Both inserts come before this single commit, so here the order row is not
                // committed without its position.
                conn.attr("commit")();
                stored = true;
            } catch (...) {
                // The cursor is closed before the error moves on to the connection's handler.
                close_quietly(cur);
                throw;
            }
            close_quietly(cur);
        } catch (...) {
            close_quietly(conn);
            throw;
        }
        close_quietly(conn);
        korvane::log_debug(g_logger, "Saved position to database: " + korvane::str_of(position_id));
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are logged; others such as KeyboardInterrupt propagate.
        if (!e.matches(PyExc_Exception)) throw;
        // First line only: the server's DETAIL lines quote row values ("Failing row contains (...)").
        std::string text = korvane::error_text(e);
        // With no newline, find gives npos and the whole text is kept.
        text = text.substr(0, text.find('\n'));
        // a failure after the commit leaves both rows stored: not reported as a failed save
        if (stored) korvane::log_debug(g_logger, "Position stored; clean-up failed: " + text);
        else korvane::log_error(g_logger, "Failed to save position to database: " + text);
    }
}

}  // namespace

void add_store(py::dict &ns) {
    py::object fn = py::cpp_function(
        &save_position, py::arg("self"), py::arg("position"),
        py::doc("Store `position` and the market order that opened it in trading.positions and trading.orders "
        "(one transaction) when KORVANE_AI_ENABLE_DB is true; failures are logged, never raised."));
    // Placed in the class namespace under a private name as an instance method, so it is called on
    // an instance; self is ignored.
    ns["_save_position_to_database"] = korvane::instance_method(fn);
}

}  // namespace kta
