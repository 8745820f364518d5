// korvane_ai.webapp: the web application of the service layer.  It mounts the
// five routers on one FastAPI app, applies the package's migrations when asked,
// and is served by uvicorn (console script korvane-serve).
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

namespace {

py::handle g_module;

const char *const kRouters[][2] = {
    {"router.account_endpoints", "UserRouter"},   {"router.catalog_endpoints", "ModelRouter"},
    {"router.fitting_endpoints", "TrainingRouter"}, {"router.replay_endpoints", "BacktestRouter"},
    {"router.forecast_endpoints", "PredictionRouter"},
};

void migrate_database() {
    py::object env = korvane::imp("os").attr("environ");
    std::string on = py::str(env.attr("get")("KORVANE_AI_ENABLE_DB", "false").attr("lower")()).cast<std::string>();
    if (on != "true")
        throw py::value_error("migrating needs database use switched on: set KORVANE_AI_ENABLE_DB=true");
    py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
    py::object manager = korvane::import_names(m, 1, "database.schema_evolver", {"MigrationManager"})[0]();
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

py::object create_app(py::object migrate) {
    korvane::require(migrate, korvane::Kind::Bool, "migrate");
    if (py::bool_(migrate)) migrate_database();
    py::object app = korvane::imp("fastapi").attr("FastAPI")(
        py::arg("title") = "korvane_ai", py::arg("version") = "0.1.0",
        py::arg("description") = "Users, the model catalogue, training and backtest sessions and prediction "
                                 "requests. Write routes take an API key as a bearer credential.");
    py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
    for (const auto &r : kRouters) {
        py::object cls = korvane::import_names(m, 1, r[0], {r[1]})[0];
        app.attr("include_router")(cls().attr("get_router")());
    }
    return app;
}

int serve(py::object argv) {
    py::object argparse = korvane::imp("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("prog") = "korvane-serve",
        py::arg("description") = "Serve the korvane_ai REST API with uvicorn (database from the POSTGRES_* settings).");
    parser.attr("add_argument")("--host", py::arg("default") = "127.0.0.1", py::arg("help") = "address to bind");
    parser.attr("add_argument")("--port", py::arg("type") = korvane::builtin("int"), py::arg("default") = 8000);
    parser.attr("add_argument")("--migrate", py::arg("action") = "store_true",
                                py::arg("help") = "apply pending migrations first (needs KORVANE_AI_ENABLE_DB=true)");
    parser.attr("add_argument")("--log-level", py::arg("default") = "info");
    py::object args = parser.attr("parse_args")(argv);
    py::object logging = korvane::imp("logging");
    logging.attr("basicConfig")(py::arg("level") = py::str(args.attr("log_level")).attr("upper")(),
                                py::arg("format") = "%(asctime)s %(levelname)s %(name)s: %(message)s");
    py::object app;
    try {
        app = create_app(py::bool_(args.attr("migrate")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print("korvane-serve:", korvane::error_text(e), py::arg("file") = korvane::imp("sys").attr("stderr"));
        return 1;
    } catch (const std::exception &e) {
        py::print("korvane-serve:", e.what(), py::arg("file") = korvane::imp("sys").attr("stderr"));
        return 1;
    }
    korvane::imp("uvicorn").attr("run")(app, py::arg("host") = args.attr("host"), py::arg("port") = args.attr("port"),
                                         py::arg("log_level") = args.attr("log_level"));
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
        "korvane-serve [--host 127.0.0.1] [--port 8000] [--migrate] [--log-level info]; answers the exit status.",
        name);
}
