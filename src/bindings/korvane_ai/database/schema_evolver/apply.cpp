// Applying migration files: one batch per migrate(), one transaction per file.
#include "evolver.hpp"

namespace evolver {

namespace {

// Expected failures return False with a logged error instead of raising. Python exceptions of type
// Exception are caught the same way; others, such as KeyboardInterrupt, propagate.
bool execute_migration(py::object self, py::object migration_file, py::object batch) {
    korvane::require(migration_file, korvane::Kind::Str, "migration_file");
    korvane::require(batch, korvane::Kind::Int, "batch");
    if (!gate(self)) {
        error("Database not connected, cannot execute migration");
        return false;
    }
    std::string file = text(migration_file), name = migration_name(file);
    std::string failed = "Failed to execute migration " + name + ": ";
    // inside_dir yields None for a path outside the migrations directory, so such a file is
    // refused before any database work.
    py::object path = inside_dir(self, file);
    if (path.is_none()) {
        error(failed + "only files inside the migrations directory can be applied");
        return false;
    }
    try {
        py::object db = self.attr("db");
        std::string tbl = table(self);
        db.attr("execute_command")(table_sql(self));  // a single file on a fresh database, too
        // A file whose migration_name is already recorded is refused rather than run twice.
        if (py::len(db.attr("execute_query")("SELECT 1 FROM " + tbl + " WHERE migration_name = %s",
                                             py::make_tuple(name))) > 0) {
            error(failed + "it is already recorded as executed");
            return false;
        }
        py::list steps = statements_of(self, read_text(path));
        std::string insert = "\n            INSERT INTO " + tbl +
                             " (migration_name, batch)\n            VALUES (%s, %s)\n            ";
        // The bookkeeping insert is the last step of the same transaction, so the file is recorded
        // only if all of its statements succeed.
        steps.append(py::make_tuple(insert, py::make_tuple(name, batch)));
        // The file's statements and its bookkeeping row: all or nothing.
        try {
            db.attr("execute_transaction")(steps);
        } catch (...) {
            // schema_changed runs whether the transaction committed or failed, before the error is
            // re-raised.
            schema_changed();
            throw;
        }
        schema_changed();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error(failed + korvane::error_text(e));
        return false;
    }
    info("Migration " + name + " executed successfully");
    return true;
}

bool migrate(py::object self, py::object target) {
    korvane::require(target, korvane::Kind::Str, "target_migration", true);
    if (!gate(self)) {
        error("Database not connected, cannot run migrations");
        return false;
    }
    call(self, "_ensure_migrations_table");  // a fresh database migrates
    py::list pending = call(self, "get_pending_migrations");
    if (py::len(pending) == 0) {
        info("No pending migrations");
        return true;
    }
    // An empty target text is treated like None, and every pending migration runs.
    if (!target.is_none() && py::len(target) > 0) {
        // Target "003_users" matches the file "migration_003_users.sql". Pending files are kept in
        // their listed order up to and including that file.
        py::str wanted("migration_" + text(target) + ".sql");
        py::list upto;
        bool found = false;
        for (auto f : pending) {
            upto.append(f);
            if (py::str(f).equal(wanted)) {
                found = true;
                break;
            }
        }
        if (!found) {
            error("Target migration " + text(target) + " not found");
            return false;
        }
        pending = upto;
    }
    // Every file applied by this call is recorded with this one batch number.
    py::object batch = call(self, "get_next_batch_number");
    std::string b = text(batch), total = std::to_string(py::len(pending));
    info("Starting migration batch " + b + " with " + total + " migrations");
    long done = 0;
    for (auto f : pending) {
        // Calling through self lets a subclass override execute_migration. The loop stops at the
        // first failure; earlier files stay applied, since each one committed in its own
        // transaction.
        if (!py::bool_(self.attr("execute_migration")(f, batch))) {
            error("Migration batch " + b + " failed at " + text(f));
            return false;
        }
        ++done;
    }
    info("Migration batch " + b + " completed: " + std::to_string(done) + "/" + total + " migrations");
    return true;
}

}  // namespace

void init_apply(py::module_ m, py::dict ns) {
    def(m, ns, "execute_migration", "self, migration_file, batch", "self, migration_file, batch",
        py::cpp_function(&execute_migration), "Execute a single migration file");
    def(m, ns, "migrate", "self, target_migration=None", "self, target_migration", py::cpp_function(&migrate),
        "Run all pending migrations or up to target migration");
}

}  // namespace evolver
