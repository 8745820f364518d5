// korvane_ai.controller.fitting_service: TrainingController over TrainingModel.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/sessions.hpp"

namespace {

namespace svc = korvane::svc;
namespace ses = korvane::sessions;

// kind is filled at module load with the training record class, the model class and the label
// "Training session". Every method hands it to the shared session helpers, so it must be set
// before any method runs.
ses::Kind kind;

py::object create(py::object self, py::object data, py::object user_id) {
    svc::want_dict(data, "training_data");
    svc::want_str(user_id, "user_id");
    // Every typed field is optional here except the two required names given below.
    py::object str = korvane::builtin("str"), dict = korvane::builtin("dict");
    py::dict types;
    // model_id, name and status must be text, while config and hyperparameters must be dicts.
    for (const char *f : {"model_id", "name", "status"}) types[f] = str;
    types["config"] = dict;
    types["hyperparameters"] = dict;
    // The required fields are model_id and name. The two texts that follow are the context and the
    // failure message.
    return ses::create(kind, self, data, user_id, svc::names({"model_id", "name"}), types, false,
                       {"training_session_creation", "Failed to create training session",
                        "Training session created successfully"},
                       "training_session_creation");
}

py::object change(py::object self, py::object id, py::object user, py::object argument, const ses::Change &c,
                  const ses::Op &op) {
    // kind is added here, so the lambdas below pass only the per-method texts.
    return ses::change_state(kind, self, id, user, argument, c, op);
}

py::object update_map(py::object self, py::object id, py::object map, py::object user, const char *arg,
                      const char *record_op, const char *suffix, const char *info_context, const ses::Op &op) {
    // The session id, the map and the user are type-checked before replace_map runs. arg is the
    // map's name in any complaint.
    svc::want_str(id, "session_id");
    svc::want_dict(map, arg);
    svc::want_str(user, "user_id");
    // record_op names the record method that replaces the map. suffix and info_context shape the
    // log line.
    return ses::replace_map(kind, self, id, map, user, record_op, suffix, info_context, op);
}

void add_methods(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        // The parameter text serves both as the signature and as the call list, since these
        // methods have no defaults.
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("create_training_session", "self, training_data, user_id", py::cpp_function(&create),
        "Create a new training session");
    def("get_training_session", "self, session_id", py::cpp_function([](py::object self, py::object id) {
            return ses::get_one(kind, self, id, {"get_training_session", "Failed to retrieve training session",
                                                 "Training session retrieved successfully"});
        }),
        "Get training session by ID");
    // This is defined directly because its signature carries defaults and so differs from the call
    // list.
    ns["get_training_sessions"] = svc::define(
        name, "get_training_sessions", "self, page=1, per_page=20, model_id=None, status=None, user_id=None",
        "self, page, per_page, model_id, status, user_id",
        py::cpp_function([](py::object self, py::object page, py::object per_page, py::object model_id,
                            py::object status, py::object user_id) {
            return ses::list_page(kind, self, page, per_page, model_id, status, user_id,
                                  {"get_training_sessions", "Failed to retrieve training sessions",
                                   "Training sessions retrieved successfully"});
        }),
        "Get list of training sessions with filtering and pagination");
    def("start_training", "self, session_id, user_id", py::cpp_function([](py::object self, py::object id, py::object u) {
            // Start is the only change whose first Change field is true. Start and complete pass
            // an empty argument.
            return change(self, id, u, {}, {true, "start_training", " started", "training_start"},
                          {"start_training", "Failed to start training", "Training session started successfully"});
        }),
        "Start a training session");
    def("complete_training", "self, session_id, user_id",
        py::cpp_function([](py::object self, py::object id, py::object u) {
            return change(self, id, u, {}, {false, "complete_training", " completed", "training_complete"},
                          {"complete_training", "Failed to complete training", "Training session completed successfully"});
        }),
        "Mark training session as completed");
    def("fail_training", "self, session_id, error_message, user_id",
        py::cpp_function([](py::object self, py::object id, py::object error_message, py::object u) {
            // Only fail_training checks the id and the error text before calling change.
            svc::want_str(id, "session_id");
            svc::want_str(error_message, "error_message");
            // The record keeps the error text with the failed session.
            return change(self, id, u, error_message, {false, "fail_training", " marked as failed", "training_fail"},
                          {"fail_training", "Failed to mark training as failed", "Training session marked as failed"});
        }),
        "Mark training session as failed");
    def("update_training_config", "self, session_id, config, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object u) {
            // update_map receives the record operation, the log texts and the answer texts as its
            // own arguments.
            return update_map(self, id, map, u, "config", "update_config", " config updated", "training_config_update",
                              {"update_training_config", "Failed to update training configuration",
                               "Training configuration updated successfully"});
        }),
        "Update training configuration");
    def("update_hyperparameters", "self, session_id, hyperparameters, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object u) {
            // This has the same shape as the config update but targets the record's
            // update_hyperparameters.
            return update_map(self, id, map, u, "hyperparameters", "update_hyperparameters",
                              " hyperparameters updated", "hyperparameters_update",
                              {"update_hyperparameters", "Failed to update hyperparameters",
                               "Hyperparameters updated successfully"});
        }),
        "Update training hyperparameters");
    def("get_active_training_sessions", "self", py::cpp_function([](py::object self) {
            // list_of calls the named record operation. An empty argument means the operation
            // takes none.
            return ses::list_of(kind, self, "get_active_sessions", {},
                                {"get_active_training_sessions", "Failed to retrieve active training sessions",
                                 "Active training sessions retrieved successfully"});
        }),
        "Get all active training sessions");
    def("get_completed_training_sessions", "self", py::cpp_function([](py::object self) {
            return ses::list_of(kind, self, "get_completed_sessions", {},
                                {"get_completed_training_sessions", "Failed to retrieve completed training sessions",
                                 "Completed training sessions retrieved successfully"});
        }),
        "Get all completed training sessions");
    def("get_training_sessions_by_model", "self, model_id", py::cpp_function([](py::object self, py::object model_id) {
            svc::want_str(model_id, "model_id");
            // The model id is checked as text and passed as the record operation's argument.
            return ses::list_of(kind, self, "get_sessions_by_model", model_id,
                                {"get_training_sessions_by_model", "Failed to retrieve training sessions by model",
                                 "Training sessions for model retrieved successfully"});
        }),
        "Get training sessions for a specific model");
    def("get_training_progress", "self, session_id", py::cpp_function([](py::object self, py::object id) {
            // progress looks up the session through kind and answers with these texts.
            return ses::progress(kind, self, id, {"get_training_progress", "Failed to retrieve training progress",
                                                  "Training progress retrieved successfully"});
        }),
        "Get training progress information");
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Training session controller: creation, lifecycle, configuration, hyperparameters and progress.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    // The training records, the model catalogue and the base class are imported by relative path.
    py::object records = korvane::import_names(m, 2, "model.fitting_records", {"TrainingModel"})[0];
    py::object models = korvane::import_names(m, 2, "model.catalog_records", {"ModelModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("TrainingModel") = records;
    m.attr("ModelModel") = models;
    m.attr("BaseController") = base;
    // kind is set before the class is created, so no method can see it empty.
    kind = {korvane::leak(records), korvane::leak(models), "Training session"};
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Training controller for training session management";
    add_methods(name, ns);
    // The class is built from the namespace that add_methods filled, with BaseController as its
    // only base.
    korvane::new_class(m, "TrainingController", py::make_tuple(base), ns);
}
