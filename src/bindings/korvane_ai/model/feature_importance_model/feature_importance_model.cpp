// korvane_ai.model.feature_importance_model: FeatureImportanceModel, feature importances of a training session (table feature_importance).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Feature importances of a training session.";
    korvane::records::detail_record(m, "FeatureImportanceModel", "feature_importance", {"session_id", "feature_name", "importance", "rank", "method"}, "Feature importances of a training session");
}
