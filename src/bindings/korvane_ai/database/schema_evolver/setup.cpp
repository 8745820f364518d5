// Construction, the connection gate, the bookkeeping table and file discovery.
#include "evolver.hpp"

namespace evolver {

py::handle g_db_cls;

namespace {

// Default directory: "migrations", one level up from the module file's directory, set once in
// init_setup.
py::handle g_default_dir;

void init_impl(py::object self, py::object migrations_dir) {
    korvane::require(migrations_dir, korvane::Kind::Str, "migrations_dir", true);
    // None and an empty string both fall back to the package default directory.
    bool given = !migrations_dir.is_none() && py::len(migrations_dir) > 0;
    self.attr("migrations_dir") = given ? migrations_dir : py::reinterpret_borrow<py::object>(g_default_dir);
    self.attr("migrations_table") = "migrations";
    // Each manager gets its own DatabaseConnection, created unconnected; _connected turns true
    // only after a successful connect.
    self.attr("db") = py::reinterpret_borrow<py::object>(g_db_cls)();
    self.attr("_connected") = false;
}

bool ensure_connected(py::object self) {
    // Only success is cached. After a refusal or a failed connect, the next call checks the
    // environment and tries again.
    if (py::bool_(self.attr("_connected"))) return true;
    std::string v = text(korvane::imp("os").attr("environ").attr("get")("KORVANE_AI_ENABLE_DB", "false").attr("lower")());
    if (v != "true") {
        info("Database operations disabled by environment variable");
        return false;
    }
    try {
        self.attr("db").attr("connect")();
    } catch (py::error_already_set &e) {
        // Non-Exception errors such as KeyboardInterrupt propagate; any other connect error
        // becomes a logged false.
        if (!e.matches(PyExc_Exception)) throw;
        warning("Database connection failed: " + korvane::error_text(e));
        warning("Migration operations will be limited");
        return false;
    }
    self.attr("_connected") = true;
    return true;
}

}  // namespace

// The table name comes from the migrations_table attribute and goes into the SQL text as is.
// migration_name is UNIQUE, so each migration can be recorded once.
std::string table_sql(py::handle self) {
    return "\n        CREATE TABLE IF NOT EXISTS " + table(self) +
           " (\n"
           "            id SERIAL PRIMARY KEY,\n"
           "            migration_name VARCHAR(255) UNIQUE NOT NULL,\n"
           "            batch INTEGER NOT NULL,\n"
           "            executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
           "        );\n"
           "        ";
}

namespace {

void ensure_table(py::object self) {
    const char *skip = "Database not connected, skipping migrations table creation";
    // Both the connection and the pool are checked; without either, the method logs and returns
    // without error.
    if (!gate(self)) return warning(skip);
    py::object db = self.attr("db");
    if (py::getattr(db, "pool", py::none()).is_none()) return warning(skip);
    try {
        db.attr("execute_command")(table_sql(self));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error("Failed to create migrations table: " + korvane::error_text(e));
        // Unlike the missing-connection cases, a failed CREATE is logged and then rethrown.
        throw;
    }
    info("Migrations table ensured");
}

// Regular files of the directory whose names pass `keep`, sorted.
template <typename Keep>
py::list files(py::object self, Keep keep) {
    py::object p = os_path();
    py::object dir = self.attr("migrations_dir");
    py::list out;
    // A missing directory yields an empty list, not an error.
    if (!py::bool_(p.attr("exists")(dir))) return out;
    for (auto entry : korvane::imp("os").attr("listdir")(dir)) {
        std::string name = text(entry);
        // isfile follows symbolic links, so a link to a regular file is listed.
        if (keep(name) && py::bool_(p.attr("isfile")(p.attr("join")(dir, entry)))) out.append(entry);
    }
    // Plain string sort. Migration files created by create_migration carry a fixed-width
    // timestamp, so for them this is creation order.
    out.attr("sort")();
    return out;
}

bool ends_with(const std::string &s, const char *suffix) {
    std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

py::list migration_files(py::object self) {
    return files(self, [](const std::string &n) {
        // A migration file starts with "migration_" and ends in ".sql", but not in
        // "_rollback.sql".
        return ends_with(n, ".sql") && n.rfind("migration_", 0) == 0 && !ends_with(n, "_rollback.sql");
    });
}

py::list rollback_files(py::object self) {
    return files(self, [](const std::string &n) { return ends_with(n, "_rollback.sql"); });
}

py::list executed(py::object self) {
    if (!gate(self)) {
        warning("Database not connected, returning empty list");
        return py::list();
    }
    // Ordering by batch, then id, gives application order, which rollback walks backwards.
    py::object rows = self.attr("db").attr("execute_query")("SELECT * FROM " + table(self) + " ORDER BY batch, id");
    // The result must be a Python list; anything else raises TypeError.
    if (!PyList_Check(rows.ptr()))
        throw py::type_error(std::string("execute_query answered ") + Py_TYPE(rows.ptr())->tp_name + ", expected list");
    return rows;
}

py::list pending(py::object self) {
    py::set done;
    // Both lists come through the instance's methods. A file is pending when its name without
    // ".sql" is not recorded.
    for (auto row : call(self, "get_executed_migrations")) done.add(row["migration_name"]);
    py::list out;
    for (auto f : call(self, "get_migration_files")) {
        if (!done.contains(py::str(migration_name(text(f))))) out.append(f);
    }
    return out;
}

py::object next_batch(py::object self) {
    if (!gate(self)) {
        warning("Database not connected, returning batch 1");
        return py::int_(1);
    }
    py::list rows = self.attr("db").attr("execute_query")("SELECT MAX(batch) as max_batch FROM " + table(self));
    if (py::len(rows) == 0) return py::int_(1);
    py::object top = rows[0]["max_batch"];
    // MAX over an empty table is NULL, read as falsy, so the first batch is 1; a maximum of 3
    // gives 4.
    if (!py::bool_(top)) top = py::int_(0);
    py::object out = top.attr("__add__")(py::int_(1));
    // Only an exact int is accepted, so a bool or Decimal result raises.
    if (!PyLong_CheckExact(out.ptr()))
        throw py::type_error(std::string("next batch number is ") + Py_TYPE(out.ptr())->tp_name + ", expected int");
    return out;
}

}  // namespace

void init_setup(py::module_ m, py::dict ns) {
    py::object p = os_path();
    g_default_dir = korvane::leak(p.attr("join")(p.attr("dirname")(m.attr("__file__")), "..", "migrations"));
    def(m, ns, "__init__", "self, migrations_dir=None", "self, migrations_dir", py::cpp_function(&init_impl),
        "Manager of the migration files in `migrations_dir` (default: the package's migrations).");
    def(m, ns, "_ensure_connected", "self", "self", py::cpp_function(&ensure_connected),
        "Ensure database is connected before operations");
    def(m, ns, "_ensure_migrations_table", "self", "self", py::cpp_function(&ensure_table),
        "Create migrations table if it doesn't exist");
    def(m, ns, "get_migration_files", "self", "self", py::cpp_function(&migration_files),
        "Get list of migration SQL files");
    def(m, ns, "get_rollback_files", "self", "self", py::cpp_function(&rollback_files),
        "Get list of rollback SQL files");
    def(m, ns, "get_executed_migrations", "self", "self", py::cpp_function(&executed),
        "Get list of already executed migrations");
    def(m, ns, "get_pending_migrations", "self", "self", py::cpp_function(&pending), "Get list of pending migrations");
    def(m, ns, "get_next_batch_number", "self", "self", py::cpp_function(&next_batch),
        "Get next batch number for migrations");
}

}  // namespace evolver
