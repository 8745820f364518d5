// Status report and new migration / rollback files from templates.
#include "evolver.hpp"

namespace evolver {

namespace {

// Rule line for the rollback template: "-- " followed by 76 '=' signs, so the whole line stays an
// SQL comment.
const std::string kBanner = "-- " + std::string(76, '=');

// Removes every occurrence of `what`, not only a trailing one, and skips each match whole while
// scanning left to right; for example, strip_all("a.sql.sql", ".sql") gives "a".
std::string strip_all(std::string s, const std::string &what) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, what.size(), what) == 0) i += what.size();
        else out += s[i++];
    }
    return out;
}

// Builds the status dictionary from three getters that are called through the instance, so
// subclass overrides apply. last_batch is the largest batch among the executed rows, compared with
// Python's >, and stays 0 when nothing is recorded.
py::dict status(py::object self) {
    if (gate(self)) call(self, "_ensure_migrations_table");  // a fresh database reports, not fails
    py::list executed = call(self, "get_executed_migrations");
    py::list pending = call(self, "get_pending_migrations");
    py::list rollbacks = call(self, "get_rollback_files");
    py::object last = py::int_(0);
    py::list executed_names, pending_names, rollback_names;
    for (auto row : executed) {
        py::object b = row["batch"];
        if (b.attr("__gt__")(last).cast<bool>()) last = b;
        executed_names.append(row["migration_name"]);
    }
    // Pending names lose every ".sql", so "migration_x_add.sql" is listed as "migration_x_add".
    // That is the same form as the executed names read from the bookkeeping table.
    for (auto f : pending) pending_names.append(py::str(strip_all(text(f), ".sql")));
    // Rollback files lose "_rollback.sql", so each entry names the migration it undoes.
    for (auto f : rollbacks) rollback_names.append(py::str(strip_all(text(f), "_rollback.sql")));
    py::dict r;
    r["executed_count"] = py::len(executed);
    r["pending_count"] = py::len(pending);
    // total_count is executed plus pending only; rollback files are not counted.
    r["total_count"] = py::len(executed) + py::len(pending);
    r["last_batch"] = last;
    r["executed_migrations"] = executed_names;
    r["pending_migrations"] = pending_names;
    r["rollback_files_available"] = py::len(rollbacks);
    r["rollback_files"] = rollback_names;
    return r;
}

// A line break would end the template's comment and put the rest of the text in
// front of migrate() as a statement: no control character goes into a template.
void check_plain(py::handle value, const char *arg) {
    // Reads code points straight from the str object; both callers have already required value to
    // be a str, which these macros need.
    PyObject *s = value.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        // Rejects C0 controls (tab included), DEL, the C1 range and the Unicode line and paragraph
        // separators.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
            throw py::value_error(std::string(arg) + " must not hold a line break or another control character: " +
                                  py::repr(value).cast<std::string>());
    }
}

// Validates both template inputs before any file is written. An empty name passes this check,
// because the length test short-circuits the bare_name rejection.
void check_name(py::handle name, py::handle description, const char *arg) {
    check_plain(name, arg);
    check_plain(description, "description");
    if (!bare_name(text(name)) && py::len(name) > 0)
        throw py::value_error(std::string(arg) + " must not hold a path separator or '..': " +
                              py::repr(name).cast<std::string>());
}

// Naive local wall-clock time, as returned by datetime.now().
py::object now() { return korvane::imp("datetime").attr("datetime").attr("now")(); }

// Create the file, never replacing one: an existing name raises FileExistsError.
void write_new(py::handle self, const std::string &file, const std::string &content) {
    py::object dir = self.attr("migrations_dir");
    korvane::imp("os").attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::object path = os_path().attr("join")(dir, file);
    // Mode "x" makes open fail when the file already exists. newline="" writes each "\n" unchanged
    // on every platform.
    py::object f = korvane::builtin("open")(path, "x", py::arg("encoding") = "utf-8", py::arg("newline") = "");
    try {
        f.attr("write")(py::str(content));
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// Both arguments must be str. The file name puts the timestamp before the name, so sorted listings
// put migrations in creation order, down to the second.
py::str create_migration(py::object self, py::object name, py::object description) {
    korvane::require(name, korvane::Kind::Str, "name");
    korvane::require(description, korvane::Kind::Str, "description");
    check_name(name, description, "name");
    // The fixed-width %Y%m%d_%H%M%S format keeps lexicographic order equal to time order.
    std::string stamp = text(now().attr("strftime")("%Y%m%d_%H%M%S"));
    std::string file = "migration_" + stamp + "_" + text(name) + ".sql";
    std::string created = text(now().attr("isoformat")());
    // str.replace swaps every ".sql", so "migration_<stamp>_add_users.sql" becomes
    // "migration_<stamp>_add_users_rollback.sql", the name undo() looks for.
    std::string hint = text(py::str(file).attr("replace")(".sql", "_rollback.sql"));
    std::string body = "-- Migration: " + text(name) + "\n-- Description: " + text(description) +
                       "\n-- Created: " + created +
                       "\n\n"
                       "-- Add your SQL statements here\n"
                       "-- Example:\n"
                       "-- CREATE TABLE example_table (\n"
                       "--     id SERIAL PRIMARY KEY,\n"
                       "--     name VARCHAR(255) NOT NULL,\n"
                       "--     created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
                       "-- );\n"
                       "\n"
                       "-- Don't forget to create a rollback file: " +
                       hint + "\n";
    // Two calls in the same second with the same name produce the same file name, and the second
    // one raises FileExistsError.
    write_new(self, file, body);
    info("Created migration file: " + file);
    return py::str(file);
}

py::str create_rollback(py::object self, py::object migration_name, py::object description) {
    korvane::require(migration_name, korvane::Kind::Str, "migration_name");
    korvane::require(description, korvane::Kind::Str, "description");
    check_name(migration_name, description, "migration_name");
    // migration_name is the migration's key without ".sql", so "migration_<stamp>_add_users"
    // yields "migration_<stamp>_add_users_rollback.sql".
    std::string name = text(migration_name), file = name + "_rollback.sql";
    std::string created = text(now().attr("isoformat")());
    // Uppercased through Python's str.upper, so non-ASCII letters follow Unicode case rules.
    std::string upper = text(migration_name.attr("upper")());
    std::string body = "-- Rollback: " + name + "\n-- Description: " + text(description) + "\n-- Created: " + created +
                       "\n\n"
                       "-- Add your rollback SQL statements here\n"
                       "-- Example:\n"
                       "-- DROP TABLE IF EXISTS example_table CASCADE;\n"
                       "\n" +
                       kBanner + "\n-- ROLLBACK " + upper + "\n" + kBanner +
                       "\n\n"
                       "-- Add rollback statements here\n"
                       "\n" +
                       kBanner + "\n-- ROLLBACK COMPLETED\n" + kBanner + "\n";
    write_new(self, file, body);
    info("Created rollback file: " + file);
    return py::str(file);
}

}  // namespace

void init_authoring(py::module_ m, py::dict ns) {
    // Each def gives the Python signature with its defaults, then the argument list passed on to
    // the C++ function; description defaults to an empty string.
    def(m, ns, "status", "self", "self", py::cpp_function(&status), "Get migration status");
    def(m, ns, "create_migration", "self, name, description=''", "self, name, description",
        py::cpp_function(&create_migration), "Create a new migration file");
    def(m, ns, "create_rollback", "self, migration_name, description=''", "self, migration_name, description",
        py::cpp_function(&create_rollback), "Create a rollback file for an existing migration");
}

}  // namespace evolver
