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

// Creating a session needs model_id and a name of 1 to 255 characters; status defaults to
// "pending", and config and hyperparameters default to new empty dicts. Each update model requires
// its one map.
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
    // Binds hyperparameters_data to a HyperparametersUpdateRequest body, naming its
    // hyperparameters field for In::BodyField.
    Arg update{"hyperparameters_data", In::BodyField, m.attr("HyperparametersUpdateRequest"), web::body_param(),
               "hyperparameters"};
    // This PATCH is added to the routes that session_routes builds for the training resource;
    // Guard::Owner, together with the user argument, limits it to the session's owner, as the
    // header states.
    return web::session_routes(
        m, base, "training", "Training",
        {"PATCH", "/training/{session_id}/hyperparameters", "update_hyperparameters", "Update hyperparameters",
         "Update the hyperparameters of a training session", "Update training hyperparameters",
         {web::path_arg("session_id", "Training session ID"), update, web::user_arg(base)}, Guard::Owner});
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "TrainingRouter: the training session routes under /training.";
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    // Relative imports: the controller from two levels up and endpoint_core from one level up.
    py::object controller = korvane::import_names(m, 2, "controller.fitting_service", {"TrainingController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    m.attr("TrainingController") = controller;
    m.attr("BaseRouter") = base;
    // This must come before routes below, which reads HyperparametersUpdateRequest from m.
    request_models(m);
    // The owner of a training record is found through TrainingModel's created_by attribute, while
    // the prediction router names user_id in the same place.
    web::resource_router(m, {"TrainingRouter", "Router for training session management endpoints", base, controller,
                             {"korvane_ai.model.fitting_records", "TrainingModel", "created_by"}, routes(m, base)});
}
