// korvane_ai.router.catalog_endpoints: ModelRouter, the /models routes over
// ModelController.  Writes on one model are its creator's or an administrator's.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace {

namespace web = korvane::web;
using web::Arg;
using web::Guard;
using web::In;

// Builds the keyword arguments of a length constraint. For example, len_between(1, 255) gives
// {"min_length": 1, "max_length": 255}.
py::dict len_between(long lo, long hi) {
    py::dict d;
    d["min_length"] = lo;
    d["max_length"] = hi;
    return d;
}

// The models are bound on the module here, and routes() later reads them back from it by name.
void request_models(py::module_ m) {
    py::object str = korvane::builtin("str"), map = web::str_any_map();
    py::object tags = web::typing("List")[str];
    py::object opt_str = web::optional(str), opt_map = web::optional(map), opt_tags = web::optional(tags);
    py::object none = py::none();
    // name, version, type and framework are required. name is limited to 1 to 255 characters and
    // version to 1 to 50. tags, config, metrics and feature_importance use with_factory with
    // "list" or "dict", where the other optional fields use with_default.
    web::request_model(
        m, "ModelCreateRequest",
        {{"name", str, web::required("Model name", len_between(1, 255))},
         {"version", str, web::required("Model version", len_between(1, 50))},
         {"type", str, web::required("Model type (classification, regression, etc.)")},
         {"framework", str, web::required("ML framework used")},
         {"framework_version", opt_str, web::with_default(none, "Framework version")},
         {"status", str, web::with_default(py::str("development"), "Model status")},
         {"description", opt_str, web::with_default(none, "Model description")},
         {"tags", opt_tags, web::with_factory("list", "Model tags")},
         {"config", opt_map, web::with_factory("dict", "Model configuration")},
         {"metrics", opt_map, web::with_factory("dict", "Model metrics")},
         {"feature_importance", opt_map, web::with_factory("dict", "Feature importance data")}});
    // Every update field is optional with default None, and name and version keep the same length
    // limits as on creation.
    web::request_model(
        m, "ModelUpdateRequest",
        {{"name", opt_str, web::with_default(none, "Model name", len_between(1, 255))},
         {"version", opt_str, web::with_default(none, "Model version", len_between(1, 50))},
         {"type", opt_str, web::with_default(none, "Model type")},
         {"framework", opt_str, web::with_default(none, "ML framework used")},
         {"framework_version", opt_str, web::with_default(none, "Framework version")},
         {"status", opt_str, web::with_default(none, "Model status")},
         {"description", opt_str, web::with_default(none, "Model description")},
         {"tags", opt_tags, web::with_default(none, "Model tags")},
         {"config", opt_map, web::with_default(none, "Model configuration")},
         {"metrics", opt_map, web::with_default(none, "Model metrics")},
         {"feature_importance", opt_map, web::with_default(none, "Feature importance data")}});
    // The status and metrics requests each carry a single required field; BodyField routes pass
    // that one field on.
    web::request_model(m, "ModelStatusUpdateRequest", {{"status", str, web::required("New model status")}});
    web::request_model(m, "ModelMetricsUpdateRequest", {{"metrics", map, web::required("Model metrics to update")}});
}

std::vector<web::Route> routes(py::module_ m, py::handle base) {
    auto model = [&](const char *n) { return m.attr(n); };
    // in defaults to In::Body. The field argument names the single body field that In::BodyField
    // routes pass on.
    auto body = [&](const char *name, const char *cls, In in = In::Body, const char *field = nullptr) {
        return Arg{name, in, model(cls), web::body_param(), field};
    };
    auto id = [] { return web::path_arg("model_id", "Model ID"); };
    auto user = [&] { return web::user_arg(base); };
    // The Ellipsis default makes the search text required, and it is passed on as text.
    Arg query_text{"query", In::Text, korvane::builtin("str"),
                   web::query_param(py::ellipsis(), "Search query")};  // required text, passed as text
    // The fixed paths /models/active, /models/type/..., /models/framework/... and /models/search
    // are listed before /models/{model_id}. Only update, delete, status and metrics carry
    // Guard::Owner. Creation takes the user without that guard, and the GET routes take no user.
    return {
        {"POST", "/models", "create_model", "Create a new ML model",
         "Create a new machine learning model with the specified parameters", "Create a new ML model",
         {body("model_data", "ModelCreateRequest"), user()}},
        {"GET", "/models", "get_models", "Get list of models",
         "Retrieve a list of ML models with optional filtering and pagination",
         "Get list of models with filtering and pagination",
         {web::int_arg("page", 1, 0, "Page number"), web::int_arg("per_page", 20, 100, "Items per page"),
          web::filter_arg("model_type", "Filter by model type"), web::filter_arg("framework", "Filter by framework"),
          web::filter_arg("status", "Filter by status"), web::filter_arg("search", "Search query")}},
        {"GET", "/models/active", "get_active_models", "Get active models", "Retrieve all active ML models",
         "Get all active models", {}},
        {"GET", "/models/type/{model_type}", "get_models_by_type", "Get models by type",
         "Retrieve ML models filtered by type", "Get models by type",
         {web::path_arg("model_type", "Model type to filter by")}},
        {"GET", "/models/framework/{framework}", "get_models_by_framework", "Get models by framework",
         "Retrieve ML models filtered by framework", "Get models by framework",
         {web::path_arg("framework", "Framework to filter by")}},
        {"GET", "/models/search", "search_models", "Search models", "Search ML models by name, description, or tags",
         "Search models by name, description, or tags",
         {query_text, web::int_arg("limit", 10, 100, "Maximum number of results", false)}},
        {"GET", "/models/{model_id}", "get_model", "Get model by ID", "Retrieve a specific ML model by its ID",
         "Get model by ID", {id()}},
        {"PUT", "/models/{model_id}", "update_model", "Update model", "Update an existing ML model",
         "Update model information", {id(), body("update_data", "ModelUpdateRequest", In::BodyPartial), user()},
         Guard::Owner},
        {"DELETE", "/models/{model_id}", "delete_model", "Delete model", "Delete an ML model", "Delete model",
         {id(), user()}, Guard::Owner},
        {"PATCH", "/models/{model_id}/status", "update_model_status", "Update model status",
         "Update the status of an ML model", "Update model status",
         {id(), body("status_data", "ModelStatusUpdateRequest", In::BodyField, "status"), user()}, Guard::Owner},
        {"PATCH", "/models/{model_id}/metrics", "update_model_metrics", "Update model metrics",
         "Update the metrics of an ML model", "Update model metrics",
         {id(), body("metrics_data", "ModelMetricsUpdateRequest", In::BodyField, "metrics"), user()}, Guard::Owner},
        {"GET", "/models/{model_id}/stats", "get_model_stats", "Get model statistics",
         "Retrieve comprehensive statistics for an ML model", "Get model statistics and summary", {id()}},
    };
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "ModelRouter: the model catalogue routes under /models.";
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "List", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    py::object controller = korvane::import_names(m, 2, "controller.catalog_service", {"ModelController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    m.attr("ModelController") = controller;
    m.attr("BaseRouter") = base;
    // The request models must exist on the module before routes(m, base) runs, because its body
    // helper reads them with m.attr.
    request_models(m);
    // Ownership is described by the record module, class and creator column ("created_by") passed
    // alongside the controller and the route table.
    web::resource_router(m, {"ModelRouter", "Router for ML model management endpoints", base, controller,
                             {"korvane_ai.model.catalog_records", "ModelModel", "created_by"}, routes(m, base)});
}
