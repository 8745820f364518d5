// korvane_ai.database.schema_evolver: MigrationManager.  Migration files run
// through the manager's DatabaseConnection; each file (and each rollback)
// runs in one transaction together with its bookkeeping row.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include <string>

namespace evolver {

py::object logger();
void info(const std::string &msg);
void warning(const std::string &msg);
void error(const std::string &msg);

py::object os_path();
std::string text(py::handle v);  // str(v)
// A file name with every ".sql" removed: the key of the bookkeeping table.
std::string migration_name(const std::string &file);
// True for a bare file name: no separator, no "..", not empty.
bool bare_name(const std::string &name);
// The path of `file` in the migrations directory when it stays inside it
// (symbolic links resolved), else None.
py::object inside_dir(py::handle self, const std::string &file);
std::string read_text(py::handle path);
// Statement texts of a script, stripped, empty ones left out.
py::list statements_of(py::handle self, const std::string &script);

// Calls through the instance, so subclasses can override the steps.
inline py::object call(py::handle self, const char *name) { return self.attr(name)(); }
bool gate(py::handle self);
std::string table(py::handle self);
// CREATE TABLE IF NOT EXISTS of the bookkeeping table.
std::string table_sql(py::handle self);

extern py::handle g_db_cls;  // DatabaseConnection

// After a migration or rollback ran (or failed): the record base of this
// process reads its tables' columns again (when it is loaded at all).
void schema_changed();

void init_setup(py::module_ m, py::dict ns);
void init_apply(py::module_ m, py::dict ns);
void init_undo(py::module_ m, py::dict ns);
void init_authoring(py::module_ m, py::dict ns);
// korvane-migrate with `argv` (None: sys.argv[1:]) over a manager of class `cls`; the exit status.
int command_line(py::handle cls, py::object argv);

// def <name>(<params>) as a method of the class namespace.
void def(py::module_ m, py::dict ns, const char *name, const char *params, const char *call, py::object impl,
         const char *doc);

}  // namespace evolver
