// korvane_ai.webapp: the web application of the service layer.  It mounts the
// five routers on one FastAPI app, applies the package's migrations when asked,
// and is served by uvicorn (console script korvane-serve).
#include "korvane/cli.hpp"
#include "korvane/glue.hpp"
#include "korvane/pgconnect.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"
#include "korvane/threads.hpp"
#include "korvane/web.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace {

py::handle g_module;

const char *const kRouters[][2] = {
    {"router.account_endpoints", "UserRouter"},   {"router.catalog_endpoints", "ModelRouter"},
    {"router.fitting_endpoints", "TrainingRouter"}, {"router.replay_endpoints", "BacktestRouter"},
    {"router.forecast_endpoints", "PredictionRouter"},
};

bool database_use_on() {
    py::object env = korvane::imp("os").attr("environ");
    return py::str(env.attr("get")("KORVANE_AI_ENABLE_DB", "false").attr("lower")()).cast<std::string>() == "true";
}

py::object migration_manager() {
    py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
    return korvane::import_names(m, 1, "database.schema_evolver", {"MigrationManager"})[0]();
}

void migrate_database() {
    if (!database_use_on())
        throw py::value_error("migrating needs database use switched on: set KORVANE_AI_ENABLE_DB=true");
    py::object manager = migration_manager();
    bool ok = false;
    try {
        ok = py::bool_(manager.attr("migrate")());
    } catch (...) {
        manager.attr("db").attr("close")();
        throw;
    }
    manager.attr("db").attr("close")();
    if (!ok) throw std::runtime_error("the database migrations did not apply (see the log)");
}

// Every setting the served routes read, through the parsers they read it with
// (the POSTGRES_* values as the driver and libpq take them): a bad value is a
// ValueError naming the setting, instead of a 500 or 503 for every request.
// Whether a server answers to the POSTGRES_* values is the connection check's
// to find (korvane-serve's only: an app reaches the database at its first request).
void check_settings() {
    korvane::pg::guard_keywords();  // KORVANE_AI_DB_CONNECT_TIMEOUT, KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT
    korvane::pg::pool_size();       // KORVANE_AI_DB_POOL_SIZE
    korvane::pg::check_server_settings();  // POSTGRES_*
    korvane::web::dev_token();      // KORVANE_AI_DEV_TOKEN
    korvane::threads::check_setting();  // KORVANE_AI_NUM_THREADS
}

// Worker processes serving at once share the CPUs: each gets its part as its
// KORVANE_AI_NUM_THREADS (which the workers inherit), unless the user set that
// or OMP_NUM_THREADS.  Answers whether it set it.
bool share_among_workers(long workers) {
    if (workers <= 1 || std::getenv("KORVANE_AI_NUM_THREADS") != nullptr || korvane::threads::user_fixed()) return false;
    unsigned share = std::max(1u, korvane::threads::process_threads(py::none()) / unsigned(workers));
    korvane::imp("os").attr("environ")["KORVANE_AI_NUM_THREADS"] = py::str(std::to_string(share));
    korvane::threads::resettle();
    return true;
}

// Under a server that runs the app in several processes and says how many in
// WEB_CONCURRENCY (gunicorn's and uvicorn's default worker count), each takes its
// part of the CPUs.
void share_by_web_concurrency() {
    const char *raw = std::getenv("WEB_CONCURRENCY");
    if (raw == nullptr) return;
    char *end = nullptr;
    long n = std::strtol(raw, &end, 10);
    if (end != raw && *end == '\0' && n > 1) share_among_workers(n);
}

py::object create_app(py::object migrate) {
    korvane::require(migrate, korvane::Kind::Bool, "migrate");
    check_settings();
    share_by_web_concurrency();
    if (py::bool_(migrate)) migrate_database();
    py::object app = korvane::imp("fastapi").attr("FastAPI")(
        py::arg("title") = "korvane_ai", py::arg("version") = "0.1.0",
        py::arg("description") = "Users, the model catalogue, training and backtest sessions and prediction "
                                 "requests. Write routes take an API key as a bearer credential.");
    py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
    korvane::web::answer_validation_errors(app, m.attr("__name__"));
    korvane::web::answer_http_errors(app, m.attr("__name__"));
    korvane::web::document_answers(app);
    for (const auto &r : kRouters) {
        py::object cls = korvane::import_names(m, 1, r[0], {r[1]})[0];
        app.attr("include_router")(cls().attr("get_router")());
    }
    return app;
}

const char *const kProg = "korvane-serve";
const char *const kLogFormat = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// One add_argument per option; serve() reads them by name.
py::object make_parser() {
    py::object parser = korvane::cli::parser(
        kProg, "Serve the korvane_ai REST API with uvicorn (database from the POSTGRES_* settings).");
    py::list levels;
    for (const char *l : {"critical", "error", "warning", "info", "debug"}) levels.append(l);
    parser.attr("add_argument")("--host", py::arg("default") = "127.0.0.1",
                                py::arg("help") = "address to bind (default 127.0.0.1)");
    parser.attr("add_argument")("--port", py::arg("type") = korvane::cli::int_in("port", 0, 65535),
                                py::arg("default") = 8000, py::arg("help") = "port to listen on (default 8000)");
    parser.attr("add_argument")("--migrate", py::arg("action") = "store_true",
                                py::arg("help") = "apply pending migrations first (needs KORVANE_AI_ENABLE_DB=true)");
    parser.attr("add_argument")("--log-level", py::arg("type") = korvane::builtin("str").attr("lower"),
                                py::arg("choices") = levels, py::arg("default") = "info",
                                py::arg("help") = "log level of the app and of uvicorn (default info)");
    parser.attr("add_argument")(
        "--workers", py::arg("type") = korvane::cli::int_in("workers", 1, std::numeric_limits<long>::max()),
        py::arg("default") = 1, py::arg("help") = "worker processes serving requests, at least 1 (default 1)");
    return parser;
}

// Before serving: a database that cannot be reached (or does not exist) would
// only show as a 500 for every request.  Answers the reason, empty when it
// answers; without `migrating`, a warning names the migrations not applied.
std::string check_database(bool migrating) {
    py::object manager = migration_manager();
    py::object db = manager.attr("db");
    try {
        db.attr("connect")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // libpq judges the POSTGRES_* values: the line says which it was given
        return "cannot use the database: " + korvane::cli::first_line(e) + " (" + korvane::pg::describe_server() +
               ")";
    }
    try {
        if (!migrating) {
            manager.attr("_connected") = true;  // its own connection, whatever the switch says
            py::list found = db.attr("execute_query")("SELECT to_regclass(%s) AS t",
                                                     py::make_tuple(manager.attr("migrations_table")));
            bool kept = py::len(found) > 0 && !found[0]["t"].is_none();
            py::list pending = kept ? manager.attr("get_pending_migrations")() : manager.attr("get_migration_files")();
            if (py::len(pending) > 0)
                korvane::log_warning(korvane::std_logger("korvane_ai.webapp"),
                                     std::to_string(py::len(pending)) +
                                         " database migrations are not applied (korvane-migrate or korvane-serve "
                                         "--migrate applies them): " +
                                         py::str(py::str(", ").attr("join")(pending)).cast<std::string>());
        }
    } catch (...) {
        db.attr("close")();
        throw;
    }
    db.attr("close")();
    return {};
}

// uvicorn's own logging configuration plus the root logger as basicConfig sets it here.
py::object worker_logging(py::handle level) {
    py::object config = korvane::imp("copy").attr("deepcopy")(korvane::imp("uvicorn.config").attr("LOGGING_CONFIG"));
    config["formatters"]["korvane"] = py::dict(py::arg("format") = kLogFormat);
    config["handlers"]["korvane"] = py::dict(py::arg("class") = "logging.StreamHandler", py::arg("formatter") = "korvane",
                                             py::arg("stream") = "ext://sys.stderr");
    config["root"] = py::dict(py::arg("level") = py::str(level).attr("upper")(),
                              py::arg("handlers") = py::make_tuple("korvane"));
    return config;
}

int serve(py::object argv) {
    int status = 0;
    py::object args = korvane::cli::parse(make_parser(), argv, status);
    if (!args) return status;
    py::object logging = korvane::imp("logging");
    logging.attr("basicConfig")(py::arg("level") = py::str(args.attr("log_level")).attr("upper")(),
                                py::arg("format") = kLogFormat);
    bool migrating = py::bool_(args.attr("migrate"));
    py::object app;
    try {
        check_settings();
        if (migrating && !database_use_on())
            return korvane::cli::fail(kProg, "migrating needs database use switched on: set KORVANE_AI_ENABLE_DB=true");
        std::string refused = check_database(migrating);
        if (!refused.empty()) return korvane::cli::fail(kProg, refused);
        app = create_app(py::bool_(migrating));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return korvane::cli::fail(kProg, korvane::cli::first_line(e));
    } catch (const std::exception &e) {
        return korvane::cli::fail(kProg, e.what());
    }
    py::object uvicorn = korvane::imp("uvicorn");
    py::object workers = args.attr("workers");
    if (workers.cast<long>() == 1) {
        uvicorn.attr("run")(app, py::arg("host") = args.attr("host"), py::arg("port") = args.attr("port"),
                            py::arg("log_level") = args.attr("log_level"));
        return 0;
    }
    // Workers are spawned interpreters that build the app themselves; the one built
    // above (after migrating, once) only shows that they can.  They inherit the
    // environment, not the logging set-up.
    share_among_workers(workers.cast<long>());
    py::str factory = py::str("{}:create_app").format(g_module.attr("__name__"));
    uvicorn.attr("run")(factory, py::arg("factory") = true, py::arg("workers") = workers,
                        py::arg("host") = args.attr("host"), py::arg("port") = args.attr("port"),
                        py::arg("log_level") = args.attr("log_level"),
                        py::arg("log_config") = worker_logging(args.attr("log_level")));
    return 0;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "The service layer's web application: the five routers on one FastAPI app, served by uvicorn.";
    g_module = m;
    py::object name = m.attr("__name__");
    m.attr("create_app") = korvane::python_def(
        "create_app", "migrate=False", "migrate", py::cpp_function(&create_app), py::dict(),
        "A FastAPI app with the user, model, training, backtest and prediction routers.\n"
        "migrate=True applies the package's pending migrations first (KORVANE_AI_ENABLE_DB=true).",
        name);
    m.attr("main") = korvane::python_def(
        "main", "argv=None", "argv", py::cpp_function(&serve), py::dict(),
        "korvane-serve [--host 127.0.0.1] [--port 8000] [--migrate] [--log-level info] [--workers 1];\n"
        "answers the exit status "
        "(1 when the database cannot be used, 2 for a usage error).",
        name);
}
