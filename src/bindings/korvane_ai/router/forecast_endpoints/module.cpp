// korvane_ai.router.forecast_endpoints: PredictionRouter, the /predictions
// routes over PredictionController.  Writes on one request are its owner's or
// an administrator's; the listings of one user's requests answer that user or
// an administrator.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace {

namespace web = korvane::web;
using web::Arg;
using web::Guard;
using web::In;

// Pydantic's ge and le are inclusive bounds, so bounds(0.0, 1.0) accepts both 0.0 and 1.0.
py::dict bounds(py::object ge, py::object le) {
    py::dict d;
    d["ge"] = ge;
    d["le"] = le;
    return d;
}

// The classes built here are set on m under their names, and the routes below look them up there.
void request_models(py::module_ m) {
    py::object str = korvane::builtin("str"), flt = korvane::builtin("float"), map = web::str_any_map();
    py::object opt_str = web::optional(str), opt_map = web::optional(map), none = py::none();
    // model_id, symbol_id, timeframe_id and input_data are required. priority defaults to
    // "normal"; low, normal and high appear only in its description, so this model does not check
    // the value.
    web::request_model(m, "PredictionRequestCreateRequest",
                       {{"model_id", str, web::required("ID of the model to use for prediction")},
                        {"symbol_id", str, web::required("ID of the trading symbol")},
                        {"timeframe_id", str, web::required("ID of the timeframe")},
                        {"input_data", map, web::required("Input data for prediction")},
                        {"config", opt_map, web::with_factory("dict", "Prediction configuration")},
                        {"priority", str, web::with_default(py::str("normal"), "Prediction priority (low, normal, high)")}});
    web::request_model(m, "PredictionStatusUpdateRequest", {{"status", str, web::required("New prediction status")}});
    // confidence must lie in 0.0 to 1.0, so a body with 1.2 fails validation before the handler
    // runs; model_version may be left out and is then None.
    web::request_model(
        m, "PredictionResultRequest",
        {{"prediction_value", flt, web::required("Predicted value")},
         {"confidence", flt, web::required("Prediction confidence", bounds(py::float_(0.0), py::float_(1.0)))},
         {"probability_distribution", opt_map, web::with_factory("dict", "Probability distribution")},
         {"feature_contributions", opt_map, web::with_factory("dict", "Feature contributions")},
         {"model_version", opt_str, web::with_default(none, "Model version used")}});
    // actual_value and is_correct are required; user_rating may be None, and when given it must be
    // an int from 1 to 5.
    web::request_model(
        m, "PredictionFeedbackRequest",
        {{"actual_value", flt, web::required("Actual value for feedback")},
         {"is_correct", korvane::builtin("bool"), web::required("Whether prediction was correct")},
         {"error_margin", web::optional(flt), web::with_default(none, "Error margin")},
         {"user_rating", web::optional(korvane::builtin("int")),
          web::with_default(none, "User rating (1-5)", bounds(py::int_(1), py::int_(5)))},
         {"comments", opt_str, web::with_default(none, "Additional comments")}});
}

// optional_security is endpoint_core's HTTPBearer with auto_error off, so the listing accepts a
// request that carries no credential.
std::vector<web::Route> routes(py::module_ m, py::handle base, py::handle optional_security) {
    // Looks the model class up on m by name, so request_models must already have run.
    auto body = [&](const char *name, const char *cls, In in = In::Body, const char *field = nullptr) {
        return Arg{name, in, m.attr(cls), web::body_param(), field};
    };
    // Each call returns a new request_id path argument, one for each route that uses it.
    auto id = [] { return web::path_arg("request_id", "Prediction request ID"); };
    // The caller's identity comes through base's authentication dependency; the routes that carry
    // it are the writes and the user listing.
    auto user = [&] { return web::user_arg(base); };
    // Starlette tries routes in the order they were added, so the literal paths
    // /predictions/pending and /predictions/completed come before /predictions/{request_id}, which
    // would otherwise take "pending" as a request_id. The listing's SelfOrAdmin guard checks the
    // user_id filter against the caller, and /predictions/user/{user_id} checks its path user_id
    // against a viewer identity. The pending, completed, by-model, by-id, results, feedback-read
    // and expiration reads take no user argument here.
    return {
        {"POST", "/predictions", "create_prediction_request", "Create a new prediction request",
         "Create a new prediction request using an ML model", "Create a new prediction request",
         {body("prediction_data", "PredictionRequestCreateRequest"), user()}},
        {"GET", "/predictions", "get_prediction_requests", "Get list of prediction requests",
         "Retrieve a list of prediction requests with optional filtering and pagination",
         "Get list of prediction requests with filtering and pagination",
         {web::int_arg("page", 1, 0, "Page number"), web::int_arg("per_page", 20, 100, "Items per page"),
          web::filter_arg("model_id", "Filter by model ID"), web::filter_arg("status", "Filter by status"),
          web::filter_arg("user_id", "Filter by user ID"), web::credentials_arg(optional_security)},
         Guard::SelfOrAdmin, "user_id"},
        {"GET", "/predictions/pending", "get_pending_predictions", "Get pending predictions",
         "Retrieve all pending prediction requests", "Get all pending prediction requests", {}},
        {"GET", "/predictions/completed", "get_completed_predictions", "Get completed predictions",
         "Retrieve all completed prediction requests", "Get all completed prediction requests", {}},
        {"GET", "/predictions/model/{model_id}", "get_predictions_by_model", "Get predictions by model",
         "Retrieve prediction requests for a specific model", "Get prediction requests for a specific model",
         {web::path_arg("model_id", "Model ID to filter by")}},
        {"GET", "/predictions/user/{user_id}", "get_predictions_by_user", "Get predictions by user",
         "Retrieve prediction requests for a specific user", "Get prediction requests for a specific user",
         {web::path_arg("user_id", "User ID to filter by"), web::user_arg(base, In::Viewer)}, Guard::SelfOrAdmin,
         "user_id"},
        {"GET", "/predictions/{request_id}", "get_prediction_request", "Get prediction request by ID",
         "Retrieve a specific prediction request by its ID", "Get prediction request by ID", {id()}},
        {"PATCH", "/predictions/{request_id}/status", "update_prediction_status", "Update prediction status",
         "Update the status of a prediction request", "Update prediction request status",
         {id(), body("status_data", "PredictionStatusUpdateRequest", In::BodyField, "status"), user()}, Guard::Owner},
        {"POST", "/predictions/{request_id}/result", "add_prediction_result", "Add prediction result",
         "Add a result to a completed prediction request", "Add prediction result to a request",
         {id(), body("result_data", "PredictionResultRequest"), user()}, Guard::Owner},
        {"GET", "/predictions/{request_id}/results", "get_prediction_results", "Get prediction results",
         "Retrieve results for a prediction request", "Get prediction results for a request", {id()}},
        {"GET", "/predictions/{request_id}/feedback", "get_prediction_feedback", "Get prediction feedback",
         "Retrieve feedback for a prediction request", "Get feedback for a prediction request", {id()}},
        {"POST", "/predictions/{request_id}/feedback", "add_prediction_feedback", "Add prediction feedback",
         "Add feedback to a prediction request", "Add feedback to a prediction request",
         {id(), body("feedback_data", "PredictionFeedbackRequest"), user()}, Guard::Owner},
        {"GET", "/predictions/{request_id}/expiration", "check_prediction_expiration", "Check prediction expiration",
         "Check if a prediction request has expired", "Check if a prediction request has expired", {id()}},
        {"POST", "/predictions/{request_id}/cancel", "cancel_prediction_request", "Cancel prediction request",
         "Cancel a prediction request", "Cancel a prediction request", {id(), user()}, Guard::Owner},
    };
}

}  // namespace

// Builds PredictionRouter over PredictionController with the prediction request models and the
// routes above.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "PredictionRouter: the prediction request routes under /predictions.";
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    py::object controller = korvane::import_names(m, 2, "controller.forecast_service", {"PredictionController"})[0];
    // The list holds BaseRouter at index 0 and optional_security at index 1, as read below.
    py::list core = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter", "optional_security"});
    m.attr("PredictionController") = controller;
    m.attr("BaseRouter") = core[0];
    // Must run before routes, whose body arguments read these model classes from m.
    request_models(m);
    // A prediction request's owner is found through PredictionModel's user_id attribute, the field
    // that Guard::Owner routes are checked against.
    web::resource_router(m, {"PredictionRouter", "Router for prediction request management endpoints", core[0],
                             controller, {"korvane_ai.model.forecast_records", "PredictionModel", "user_id"},
                             routes(m, core[0], core[1])});
}
