// The command line korvane-migrate: argparse commands over one MigrationManager.
#include "evolver.hpp"

#include "korvane/cli.hpp"

#include <limits>

namespace evolver {

namespace {

// Program name used in usage text and in failure messages.
const char *const kProg = "korvane-migrate";

// Builds the subcommands migrate, rollback, rollback-to and status; the parsed args.command holds
// the chosen name.
py::object make_parser() {
    py::object parser = korvane::cli::parser(
        kProg,
        "Apply the package's migrations to the database named by POSTGRES_HOST, _PORT, _DB, _USER and "
        "_PASSWORD (database use switched on with KORVANE_AI_ENABLE_DB=true). Without a command: migrate.");
    py::object commands = parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("metavar") = "COMMAND");
    py::object migrate = commands.attr("add_parser")("migrate", py::arg("help") = "apply pending migrations");
    migrate.attr("add_argument")("target", py::arg("nargs") = "?", py::arg("metavar") = "TARGET",
                                 py::arg("help") = "stop after this migration (its file name)");
    py::object rollback = commands.attr("add_parser")(
        "rollback", py::arg("help") = "undo the newest migrations (one, STEPS, or --all)",
        py::arg("usage") = "%(prog)s [-h] [STEPS | --all]",
        py::arg("description") = "Undo the newest applied migrations, newest first: one without arguments, "
                                 "STEPS of them, or every one with --all.");
    // Every migration only when asked in words: a STEPS of 0 or -1 (alembic's "one back") is refused.
    py::object how_many = rollback.attr("add_mutually_exclusive_group")();
    // int_in limits STEPS to the range from 1 to the largest long, so only --all asks for every
    // migration.
    how_many.attr("add_argument")(
        "steps", py::arg("nargs") = "?",
        py::arg("type") = korvane::cli::int_in("steps", 1, std::numeric_limits<long>::max(),
                                               "a whole number of at least 1; --all undoes every migration"),
        py::arg("metavar") = "STEPS", py::arg("help") = "how many migrations to undo, 1 or more (default 1)");
    how_many.attr("add_argument")("--all", py::arg("action") = "store_true", py::arg("dest") = "all",
                                  py::arg("help") = "undo every applied migration");
    py::object to = commands.attr("add_parser")("rollback-to", py::arg("help") = "undo every migration after NAME");
    to.attr("add_argument")("name", py::arg("metavar") = "NAME", py::arg("help") = "the migration to keep");
    commands.attr("add_parser")("status", py::arg("help") = "print what is applied and what is pending (JSON)");
    // After the commands, so the command's own default becomes "migrate" too.
    parser.attr("set_defaults")(py::arg("command") = "migrate", py::arg("target") = py::none());
    return parser;
}

// The manager connected, else the one-line reason it cannot be.
std::string connect(py::handle mgr) {
    // Same switch as _ensure_connected: only a case-insensitive "true" enables the database, and
    // an unset variable reads as "false".
    std::string on = text(
        korvane::imp("os").attr("environ").attr("get")("KORVANE_AI_ENABLE_DB", "false").attr("lower")());
    if (on != "true") return "database use is switched off: set KORVANE_AI_ENABLE_DB=true";
    try {
        mgr.attr("db").attr("connect")();
    } catch (py::error_already_set &e) {
        // Only Exception subclasses become a refusal; KeyboardInterrupt and SystemExit propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return "could not connect to the database: " + korvane::cli::first_line(e);
    }
    // Marks the manager connected, so its own _ensure_connected returns true at once instead of
    // connecting again.
    mgr.attr("_connected") = true;
    return {};
}

}  // namespace

// korvane-migrate (console script) or python -c "...main()".
int command_line(py::handle cls, py::object argv) {
    int status = 0;
    // parse answers a falsy object when it has already finished, for --help or a usage error, and
    // leaves the exit status in status.
    py::object args = korvane::cli::parse(make_parser(), argv, status);
    if (!args) return status;
    py::object logging = korvane::imp("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"), py::arg("format") = "%(levelname)s %(message)s");
    // Constructs the manager with the default migrations directory; its db is not connected yet.
    py::object mgr = cls();
    // An unreachable database would otherwise read as one with nothing applied.
    std::string refused = connect(mgr);
    if (!refused.empty()) return korvane::cli::fail(kProg, refused);
    std::string cmd = text(args.attr("command"));
    bool ok = false;
    try {
        if (cmd == "migrate") {
            ok = py::bool_(mgr.attr("migrate")(args.attr("target")));
        } else if (cmd == "rollback") {
            // The library's rollback(0) undoes every one; no STEPS given is one.
            py::object steps = args.attr("steps");
            // --all maps to 0, which rollback() treats as every migration. With 5 applied, STEPS 2
            // undoes the fifth and then the fourth.
            if (py::bool_(args.attr("all"))) steps = py::int_(0);
            else if (steps.is_none()) steps = py::int_(1);
            ok = py::bool_(mgr.attr("rollback")(steps));
        } else if (cmd == "rollback-to") {
            ok = py::bool_(mgr.attr("rollback_to")(args.attr("name")));
        } else {
            // Any other command is status, printed as indented JSON.
            py::print(korvane::imp("json").attr("dumps")(mgr.attr("status")(), py::arg("indent") = 2));
            ok = true;
        }
    } catch (...) {
        // The connection is closed on every exit path, after errors too.
        mgr.attr("db").attr("close")();
        throw;
    }
    mgr.attr("db").attr("close")();
    // Exit status 0 when the manager method answered true, 1 otherwise.
    return ok ? 0 : 1;
}

}  // namespace evolver
