// Rolling migrations back: through their rollback files, or the built-in
// drop lists of the base schema.  Each undo runs in one transaction with the
// deletion of its bookkeeping row.
#include "evolver.hpp"

#include <utility>
#include <vector>

namespace evolver {

namespace {

using DropList = std::pair<const char *, std::vector<const char *>>;

// Built-in undo statements keyed by migration name, used when no rollback file exists; each list
// runs in the order written.
const std::vector<DropList> &drop_lists() {
    static const std::vector<DropList> lists = {
        {"001_initial_schema",
         {"DROP TABLE IF EXISTS prediction_requests CASCADE", "DROP TABLE IF EXISTS backtest_sessions CASCADE",
          "DROP TABLE IF EXISTS training_sessions CASCADE", "DROP TABLE IF EXISTS models CASCADE",
          "DROP TABLE IF EXISTS market_data CASCADE", "DROP TABLE IF EXISTS timeframes CASCADE",
          "DROP TABLE IF EXISTS symbols CASCADE", "DROP TABLE IF EXISTS brokers CASCADE",
          "DROP TABLE IF EXISTS api_keys CASCADE", "DROP TABLE IF EXISTS users CASCADE"}},
        {"002_training_data_tables",
         {"DROP TABLE IF EXISTS feature_importance CASCADE", "DROP TABLE IF EXISTS training_metrics CASCADE",
          "DROP TABLE IF EXISTS training_data CASCADE"}},
        {"003_backtest_data_tables",
         {"DROP TABLE IF EXISTS backtest_results CASCADE", "DROP TABLE IF EXISTS backtest_portfolio CASCADE",
          "DROP TABLE IF EXISTS backtest_trades CASCADE"}},
        {"004_prediction_data_tables",
         {"DROP TABLE IF EXISTS prediction_feedback CASCADE", "DROP TABLE IF EXISTS prediction_results CASCADE"}},
        {"005_trading_tables", {"DROP TABLE IF EXISTS orders CASCADE", "DROP TABLE IF EXISTS positions CASCADE"}},
        {"006_monitoring_logging_tables",
         {"DROP TABLE IF EXISTS error_logs CASCADE", "DROP TABLE IF EXISTS api_logs CASCADE",
          "DROP TABLE IF EXISTS system_health CASCADE"}},
        {"007_views_functions",
         {"DROP TRIGGER IF EXISTS update_orders_updated_at ON orders",
          "DROP TRIGGER IF EXISTS update_positions_updated_at ON positions",
          "DROP TRIGGER IF EXISTS update_backtest_sessions_updated_at ON backtest_sessions",
          "DROP TRIGGER IF EXISTS update_training_sessions_updated_at ON training_sessions",
          "DROP TRIGGER IF EXISTS update_models_updated_at ON models",
          "DROP TRIGGER IF EXISTS update_users_updated_at ON users",
          "DROP FUNCTION IF EXISTS calculate_max_drawdown(DECIMAL[])",
          "DROP FUNCTION IF EXISTS calculate_sharpe_ratio(DECIMAL[])",
          "DROP FUNCTION IF EXISTS update_updated_at_column()", "DROP VIEW IF EXISTS prediction_accuracy",
          "DROP VIEW IF EXISTS backtest_performance_summary", "DROP VIEW IF EXISTS latest_model_versions",
          "DROP VIEW IF EXISTS active_models"}},
    };
    return lists;
}

// Parameterized delete of one bookkeeping row; the name is passed separately as a one-element
// tuple.
std::string delete_sql(py::handle self) { return "DELETE FROM " + table(self) + " WHERE migration_name = %s"; }

// True only when a list matches the name and its whole transaction succeeds. An unknown name logs
// a warning and answers false without touching the database.
bool manual_rollback(py::object self, py::object migration_name) {
    korvane::require(migration_name, korvane::Kind::Str, "migration_name");
    std::string name = text(migration_name);
    try {
        for (auto &[key, statements] : drop_lists()) {
            if (name != key) continue;
            py::list steps;
            for (const char *s : statements) steps.append(py::str(s));
            self.attr("db").attr("execute_transaction")(steps);  // the whole list or nothing
            info("Manual rollback completed for " + name);
            return true;
        }
    } catch (py::error_already_set &e) {
        // Non-Exception errors propagate; the others are logged and answer false.
        if (!e.matches(PyExc_Exception)) throw;
        error("Manual rollback failed for " + name + ": " + korvane::error_text(e));
        return false;
    }
    warning("No manual rollback defined for " + name);
    return false;
}

// Undo one recorded migration; false after logging why not.
bool undo(py::object self, const std::string &name) {
    std::string failed = "Failed to rollback migration " + name + ": ";
    // The name comes from the bookkeeping table, so it is checked like a file name before any path
    // is built from it. A name with a separator or ".." is refused.
    py::object path = inside_dir(self, name + "_rollback.sql");
    if (path.is_none()) {
        error(failed + "only files inside the migrations directory can be read");
        return false;
    }
    py::object db = self.attr("db");
    // lexists is also true for a dangling symbolic link; reading it then fails, and that failure
    // is logged like any other error.
    if (py::bool_(os_path().attr("lexists")(path))) {
        try {
            py::list steps = statements_of(self, read_text(path));
            // The row deletion is the transaction's last step, so the schema change and the
            // removal of the record commit or fail together.
            steps.append(py::make_tuple(delete_sql(self), py::make_tuple(name)));
            try {
                db.attr("execute_transaction")(steps);
            } catch (...) {
                // The record base rereads columns even when the transaction failed; the error then
                // goes on to the logging catch below.
                schema_changed();
                throw;
            }
            schema_changed();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            error(failed + korvane::error_text(e));
            return false;
        }
        info("Rolled back migration " + name);
        return true;
    }
    warning("Rollback file not found for " + name);
    // Called through the instance, so an override is used. The record base rereads columns whether
    // or not it succeeded.
    bool undone = py::bool_(self.attr("_manual_rollback")(name));
    schema_changed();
    if (!undone) {
        error("Manual rollback failed for " + name);
        return false;
    }
    try {
        // On this path the row is deleted in its own command, after the drop transaction has
        // committed, not inside that transaction.
        db.attr("execute_command")(delete_sql(self), py::make_tuple(name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error(failed + korvane::error_text(e));
        return false;
    }
    return true;
}

// The recorded migrations, oldest first, for a rollback.  Empty when there is
// nothing to roll back; `ok` is then the answer (false without a database).
py::list rollback_start(py::object self, bool &ok) {
    // ok starts true, so a reachable but empty table reads as success.
    ok = true;
    if (!gate(self)) {
        error("Database not connected, cannot rollback migrations");
        ok = false;
        return py::list();
    }
    // The table is created first, so reading a fresh database finds no rows instead of failing.
    call(self, "_ensure_migrations_table");
    py::object rows = call(self, "get_executed_migrations");
    if (rows.is_none() || py::len(rows) == 0) {
        info("No migrations to rollback");
        return py::list();
    }
    return py::list(rows);
}

bool rollback(py::object self, py::object steps) {
    korvane::require(steps, korvane::Kind::Int, "steps");
    bool ok;
    py::list executed = rollback_start(self, ok);
    if (executed.empty()) return ok;
    // A k of zero, negative, or at least n undoes everything. With n = 5, k = 2 gives first = 3
    // and undoes indices 4 and 3, while k = 7 gives first = 0.
    long n = static_cast<long>(py::len(executed)), k = steps.cast<long>();
    long first = (k > 0 && k < n) ? n - k : 0;
    info("Rolling back " + std::to_string(n - first) + " migrations");
    // Newest first. The first failure stops the loop, and migrations already undone stay undone,
    // since each ran in its own transaction.
    for (long i = n - 1; i >= first; --i) {
        if (!undo(self, text(executed[static_cast<size_t>(i)]["migration_name"]))) return false;
    }
    return true;
}

bool rollback_to(py::object self, py::object target) {
    korvane::require(target, korvane::Kind::Str, "target_migration");
    bool ok;
    py::list executed = rollback_start(self, ok);
    if (executed.empty()) return ok;
    long n = static_cast<long>(py::len(executed)), at = -1;
    // Finds the first recorded row whose name equals the target, using Python equality.
    for (long i = 0; i < n; ++i) {
        if (py::object(executed[static_cast<size_t>(i)]["migration_name"]).equal(target)) {
            at = i;
            break;
        }
    }
    std::string t = text(target);
    if (at < 0) {
        error("Target migration " + t + " not found in executed migrations");
        return false;
    }
    if (at == n - 1) {
        info("Already at target migration");
        return true;
    }
    info("Rolling back to migration " + t);
    // Calls rollback(1) through the instance once per later migration, each call re-reading the
    // recorded rows. With n = 5 and the target at index 1, that is three calls, undoing indices 4,
    // 3 and 2.
    for (long i = at + 1; i < n; ++i) {
        if (!py::bool_(self.attr("rollback")(1))) {
            error("Failed to rollback to " + t);
            return false;
        }
    }
    info("Successfully rolled back to migration " + t);
    return true;
}

}  // namespace

void init_undo(py::module_ m, py::dict ns) {
    // steps defaults to 1 on the Python side.
    def(m, ns, "rollback", "self, steps=1", "self, steps", py::cpp_function(&rollback),
        "Rollback last N migrations");
    def(m, ns, "_manual_rollback", "self, migration_name", "self, migration_name", py::cpp_function(&manual_rollback),
        "Manual rollback when rollback file is not available");
    def(m, ns, "rollback_to", "self, target_migration", "self, target_migration", py::cpp_function(&rollback_to),
        "Rollback to a specific migration");
}

}  // namespace evolver
