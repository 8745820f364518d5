/*
 * Builds the Python extension module for prediction requests. It binds FastAPI's status and
 * JSONResponse and the two record classes and the base class as module attributes, and keeps the
 * record classes in globals for the C++ helpers. The three add_ functions then fill one namespace
 * dict, which becomes the class body of PredictionController, a subclass of BaseController.
 */
#include "forecast.hpp"

#include "korvane/relimport.hpp"

namespace forecast {
py::handle request_cls, model_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Prediction request controller: requests, status, results, feedback, queues, expiry and cancellation.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    // [0] takes the only name asked for from each import.
    py::object requests = korvane::import_names(m, 2, "model.forecast_records", {"PredictionModel"})[0];
    py::object models = korvane::import_names(m, 2, "model.catalog_records", {"ModelModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("PredictionModel") = requests;
    m.attr("ModelModel") = models;
    m.attr("BaseController") = base;
    // These must be set before any method runs, because requests() and the model lookup in create
    // borrow these bare handles on every call.
    forecast::request_cls = korvane::leak(requests);
    forecast::model_cls = korvane::leak(models);
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Prediction controller for prediction request management";
    // All three add_ calls must finish before new_class, since ns is the only place their methods
    // are collected.
    forecast::add_requests(name, ns);
    forecast::add_results(name, ns);
    forecast::add_expiry(name, ns);
    korvane::new_class(m, "PredictionController", py::make_tuple(base), ns);
}
