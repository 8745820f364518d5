/*
 * Provides shared helpers for the MigrationManager methods and the extension module init that
 * assembles the class. Each init_* function uses def() to put Python-level methods into one
 * namespace dict, and new_class turns that dict into MigrationManager. The methods reach each
 * other through the instance, so a subclass override of one step is used by the rest.
 * DatabaseConnection is stored in g_db_cls before the module-level instance is built, since
 * __init__ constructs its db from it. The helpers turn file names into bookkeeping keys, keep
 * paths inside the migrations directory and tell the record base to reread columns.
 */
#include "evolver.hpp"

#include "korvane/relimport.hpp"
#include "sql/split.hpp"

namespace evolver {

py::object logger() {
    return py::reinterpret_borrow<py::object>(KORVANE_ONCE(korvane::std_logger("korvane_ai.database.schema_evolver")));
}
void info(const std::string &msg) { korvane::log_info(logger(), msg); }
void warning(const std::string &msg) { korvane::log_warning(logger(), msg); }
void error(const std::string &msg) { korvane::log_error(logger(), msg); }

py::object os_path() { return korvane::imp("os.path"); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Drops every ".sql" anywhere in the name: "migration_x_add.sql" gives "migration_x_add", and
// "a.sql.sql" gives "a".
std::string migration_name(const std::string &file) {
    std::string out;
    for (size_t i = 0; i < file.size();) {
        if (file.compare(i, 4, ".sql") == 0) {
            i += 4;
        } else {
            out += file[i++];
        }
    }
    return out;
}

bool bare_name(const std::string &name) {
    // Also rejects ".." inside a name such as "a..b", and NUL bytes.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

py::object inside_dir(py::handle self, const std::string &file) {
    if (!bare_name(file)) return py::none();
    py::object p = os_path();
    py::object dir = self.attr("migrations_dir");
    py::object path = p.attr("join")(dir, file);
    // Both paths are resolved through symbolic links before the comparison, so a link leading out
    // of the directory is refused.
    std::string real_dir = text(p.attr("realpath")(dir)), real = text(p.attr("realpath")(path));
    // The resolved path must extend the directory with a '/'. This rejects the directory itself
    // and siblings that share a prefix, such as "migrations2".
    if (real.size() <= real_dir.size() || real.compare(0, real_dir.size(), real_dir) != 0 || real[real_dir.size()] != '/')
        return py::none();
    return path;
}

std::string read_text(py::handle path) {
    py::object f = korvane::builtin("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object content;
    try {
        content = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return content.cast<std::string>();
}

py::list statements_of(py::handle self, const std::string &script) {
    py::list out;
    // Splits through the instance's _split_sql_statements, so an override changes what every
    // migration and rollback runs.
    for (auto s : self.attr("_split_sql_statements")(script)) {
        py::object t = s.attr("strip")();
        if (py::len(t) > 0) out.append(t);
    }
    return out;
}

bool gate(py::handle self) { return py::bool_(self.attr("_ensure_connected")()); }
std::string table(py::handle self) { return text(self.attr("migrations_table")); }

void schema_changed() {
    // Looks the module up in sys.modules without importing it; if it was never loaded, there are
    // no cached columns to drop.
    PyObject *name = PyUnicode_FromString("korvane_ai.model.base_model");
    if (name == nullptr) throw py::error_already_set();
    PyObject *loaded = PyImport_GetModule(name);
    Py_DECREF(name);
    if (loaded == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    // PyImport_GetModule returned a new reference, which records now owns.
    py::object records = py::reinterpret_steal<py::object>(loaded);
    if (!records.is_none()) records.attr("forget_columns")();
}

void def(py::module_ m, py::dict ns, const char *name, const char *params, const char *call, py::object impl,
         const char *doc) {
    ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, m.attr("__name__"));
}

}  // namespace evolver

namespace {

py::list split(py::object, py::object sql_content) {
    korvane::require(sql_content, korvane::Kind::Str, "sql_content");
    py::list out;
    for (auto &s : korvane::core::sql::split_statements(sql_content.cast<std::string>())) out.append(py::str(s));
    return out;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Schema migrations: numbered SQL files applied in batches and recorded in a bookkeeping table.";
    py::dict ns;
    ns["__doc__"] =
        "Applies the SQL migration files of one directory in batches, records them in the\n"
        "bookkeeping table, rolls them back, reports status and writes new files from templates.";
    py::object db_cls = korvane::import_names(m, 1, "connection", {"DatabaseConnection"})[0];
    m.attr("DatabaseConnection") = db_cls;
    // g_db_cls is a bare py::handle that owns no reference, so it is kept through korvane::leak.
    evolver::g_db_cls = korvane::leak(db_cls);
    evolver::init_setup(m, ns);
    evolver::def(m, ns, "_split_sql_statements", "self, sql_content", "self, sql_content", py::cpp_function(&split),
                 "Split SQL content into individual statements");
    evolver::init_apply(m, ns);
    evolver::init_undo(m, ns);
    evolver::init_authoring(m, ns);
    py::object cls = korvane::new_class(m, "MigrationManager", py::make_tuple(), ns);
    // A ready instance for module-level use, built with the default migrations directory.
    m.attr("schema_evolver") = cls();
    m.attr("main") = korvane::python_def(
        "main", "argv=None", "argv",
        py::cpp_function([h = cls.ptr()](py::object argv) { return evolver::command_line(h, argv); }), py::dict(),
        "Command line of the migrations: migrate [TARGET], rollback [STEPS], rollback-to NAME, status.\n"
        "Answers the exit status (0 done or --help, 1 failed or no database, 2 usage).",
        m.attr("__name__"));
}
