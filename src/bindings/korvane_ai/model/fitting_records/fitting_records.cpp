// korvane_ai.model.fitting_records: TrainingModel, the training session record.
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace rec = korvane::records;

namespace {
// Holds the class object created at the end of the module init.
py::handle training_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Training session record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Training session model";
    ns["table_name"] = "training_sessions";
    ns["primary_key"] = "id";
    // Here fillable_fields is built with str_list, not a tuple as in the catalogue class.
    ns["fillable_fields"] = korvane::records::str_list({"model_id", "name", "status", "config",
                                                              "hyperparameters", "start_time", "end_time",
                                                              "duration_seconds", "created_by", "error_message"});
    ns["_uuid_fields"] = py::make_tuple("id", "model_id", "created_by");  // given as text, they become UUIDs
    // The spec's strings are passed in positional order. The trailing list names, for each related
    // lookup, the method, the sibling module, the class and the docstring.
    rec::add_session_ops(m, ns, rec::SessionSpec{
        "training", "start_training", "complete_training", "fail_training", "Start the training session",
        "Mark training as completed", "Mark training as failed (the error text is kept in error_message)", 3600.0,
        "Get training progress percentage (estimated)", "Check if training is currently running",
        "Check if training is completed", "Check if training failed", "Get all active training sessions",
        "Get all completed training sessions", "Get all failed training sessions",
        "Get training sessions for a specific model",
        {{"get_training_data", "training_data_model", "TrainingDataModel", "Get training data used in this session"},
         {"get_training_metrics", "training_metrics_model", "TrainingMetricsModel",
          "Get training metrics for this session"},
         {"get_feature_importance", "feature_importance_model", "FeatureImportanceModel",
          "Get feature importance for this session"}},
        "TrainingModel"});
    // Both replacement methods are added to ns before the class is made, so they take part in it
    // like the session operations.
    rec::add_map_replacement(m, ns, "update_config", "config", "Update training configuration");
    rec::add_map_replacement(m, ns, "update_hyperparameters", "hyperparameters", "Update hyperparameters");
    // The class is built from ns as filled above, with the base from records::base_class.
    training_cls = korvane::leak(korvane::new_class(m, "TrainingModel", py::make_tuple(base), ns));
}
