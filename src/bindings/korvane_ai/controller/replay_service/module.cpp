/*
 * Builds the Python module for backtest sessions. It imports fastapi's status and JSONResponse,
 * the backtest and model record classes and BaseController, and exposes them as module attributes.
 * It then fills the shared replay::kind before any operation can run. Next it gathers the
 * lifecycle and results operations into one namespace. Last, it creates BacktestController from
 * that namespace as a subclass of BaseController.
 */
#include "replay.hpp"

#include "korvane/relimport.hpp"

namespace replay {
// Filled once while the module loads. Every operation in the lifecycle and results groups reads
// its record class and resource name at call time.
korvane::sessions::Kind kind;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Backtest session controller: creation, lifecycle, configuration, progress and results.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    py::object records = korvane::import_names(m, 2, "model.replay_records", {"BacktestModel"})[0];
    py::object models = korvane::import_names(m, 2, "model.catalog_records", {"ModelModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("BacktestModel") = records;
    m.attr("ModelModel") = models;
    m.attr("BaseController") = base;
    // Set before any operation is added. The last field is the resource name that results.cpp
    // passes to the not-found answer.
    replay::kind = {korvane::leak(records), korvane::leak(models), "Backtest session"};
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Backtest controller for backtest session management";
    replay::add_lifecycle(name, ns);
    replay::add_results(name, ns);
    korvane::new_class(m, "BacktestController", py::make_tuple(base), ns);
}
