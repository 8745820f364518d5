// korvane_ai.router.fitting_endpoints: TrainingRouter, the /training routes
// over TrainingController.  Writes on one session are its creator's or an
// administrator's.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace {

namespace web = korvane::web;
using web::Arg;
using web::Guard;
using web::In;

void request_models(py::module_ m) {
    py::object str = korvane::builtin("str"), map = web::str_any_map(), opt_map = web::optional(map);
    py::dict name_len;
    name_len["min_length"] = 1;
    name_len["max_length"] = 255;
    web::request_model(m, "TrainingSessionCreateRequest",
                       {{"model_id", str, web::required("ID of the model to train")},
                        {"name", str, web::required("Training session name", name_len)},
                        {"status", str, web::with_default(py::str("pending"), "Initial training status")},
                        {"config", opt_map, web::with_factory("dict", "Training configuration")},
                        {"hyperparameters", opt_map, web::with_factory("dict", "Training hyperparameters")}});
    web::request_model(m, "TrainingConfigUpdateRequest",
                       {{"config", map, web::required("Training configuration to update")}});
    web::request_model(m, "HyperparametersUpdateRequest",
                       {{"hyperparameters", map, web::required("Hyperparameters to update")}});
}

std::vector<web::Route> routes(py::module_ m, py::handle base) {
    auto body = [&](const char *name, const char *cls, In in = In::Body, const char *field = nullptr) {
        return Arg{name, in, m.attr(cls), web::body_param(), field};
    };
    auto id = [] { return web::path_arg("session_id", "Training session ID"); };
    auto user = [&] { return web::user_arg(base); };
    Arg error_message{"error_message", In::Embedded, korvane::builtin("str"), web::body_param("Error message", true)};
    return {
        {"POST", "/training", "create_training_session", "Create a new training session",
         "Create a new training session for an ML model", "Create a new training session",
         {body("training_data", "TrainingSessionCreateRequest"), user()}},
        {"GET", "/training", "get_training_sessions", "Get list of training sessions",
         "Retrieve a list of training sessions with optional filtering and pagination",
         "Get list of training sessions with filtering and pagination",
         {web::int_arg("page", 1, 0, "Page number"), web::int_arg("per_page", 20, 100, "Items per page"),
          web::filter_arg("model_id", "Filter by model ID"), web::filter_arg("status", "Filter by status"),
          web::filter_arg("user_id", "Filter by user ID")}},
        {"GET", "/training/active", "get_active_training_sessions", "Get active training sessions",
         "Retrieve all active training sessions", "Get all active training sessions", {}},
        {"GET", "/training/completed", "get_completed_training_sessions", "Get completed training sessions",
         "Retrieve all completed training sessions", "Get all completed training sessions", {}},
        {"GET", "/training/model/{model_id}", "get_training_sessions_by_model", "Get training sessions by model",
         "Retrieve training sessions for a specific model", "Get training sessions for a specific model",
         {web::path_arg("model_id", "Model ID to filter by")}},
        {"GET", "/training/{session_id}", "get_training_session", "Get training session by ID",
         "Retrieve a specific training session by its ID", "Get training session by ID", {id()}},
        {"POST", "/training/{session_id}/start", "start_training", "Start training session", "Start a training session",
         "Start a training session", {id(), user()}, Guard::Owner},
        {"POST", "/training/{session_id}/complete", "complete_training", "Complete training session",
         "Mark a training session as completed", "Mark training session as completed", {id(), user()}, Guard::Owner},
        {"POST", "/training/{session_id}/fail", "fail_training", "Fail training session",
         "Mark a training session as failed", "Mark training session as failed", {id(), error_message, user()},
         Guard::Owner},
        {"PATCH", "/training/{session_id}/config", "update_training_config", "Update training configuration",
         "Update the configuration of a training session", "Update training configuration",
         {id(), body("config_data", "TrainingConfigUpdateRequest", In::BodyField, "config"), user()}, Guard::Owner},
        {"PATCH", "/training/{session_id}/hyperparameters", "update_hyperparameters", "Update hyperparameters",
         "Update the hyperparameters of a training session", "Update training hyperparameters",
         {id(), body("hyperparameters_data", "HyperparametersUpdateRequest", In::BodyField, "hyperparameters"),
          user()},
         Guard::Owner},
        {"GET", "/training/{session_id}/progress", "get_training_progress", "Get training progress",
         "Retrieve progress information for a training session", "Get training progress information", {id()}},
    };
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "TrainingRouter: the training session routes under /training.";
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    py::object controller = korvane::import_names(m, 2, "controller.fitting_service", {"TrainingController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    m.attr("TrainingController") = controller;
    m.attr("BaseRouter") = base;
    request_models(m);
    web::resource_router(m, {"TrainingRouter", "Router for training session management endpoints", base, controller,
                             {"korvane_ai.model.fitting_records", "TrainingModel", "created_by"}, routes(m, base)});
}
