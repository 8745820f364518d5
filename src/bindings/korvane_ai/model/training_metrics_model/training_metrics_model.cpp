// korvane_ai.model.training_metrics_model: TrainingMetricsModel, metrics recorded by a training session (table training_metrics).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Metrics recorded by a training session.";
    korvane::records::detail_record(m, "TrainingMetricsModel", "training_metrics", {"session_id", "epoch", "step", "metric_name", "metric_value", "data_split", "metadata", "recorded_at"}, "Metrics recorded by a training session");
}
