/*
 * Builds the Python module that defines ModelController. It exposes FastAPI's status, JSONResponse
 * and logging, imports ModelModel, UserModel and BaseController by relative path, and stores
 * ModelModel in catalog::model_cls for models(). It then fills one namespace from the record and
 * query helpers and creates the class over BaseController.
 */
#include "catalog.hpp"

#include "korvane/relimport.hpp"

namespace catalog {
py::handle model_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Model catalogue controller: entries, status, metrics, queries and statistics.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    m.attr("logging") = korvane::imp("logging");
    py::object model_cls = korvane::import_names(m, 2, "model.catalog_records", {"ModelModel"})[0];
    m.attr("ModelModel") = model_cls;
    m.attr("UserModel") = korvane::import_names(m, 2, "model.account_records", {"UserModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("BaseController") = base;
    // This is set before the class is built, so every method's models() finds the catalogue class.
    catalog::model_cls = korvane::leak(model_cls);
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Model controller for ML model management";
    catalog::add_records(name, ns);
    catalog::add_queries(name, ns);
    korvane::new_class(m, "ModelController", py::make_tuple(base), ns);
}
