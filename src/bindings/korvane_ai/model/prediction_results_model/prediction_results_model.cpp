// korvane_ai.model.prediction_results_model: PredictionResultsModel, result of a prediction request (table prediction_results).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Result of a prediction request.";
    // request_id is the column that add_result fixes and get_prediction_result looks rows up by.
    korvane::records::detail_record(m, "PredictionResultsModel", "prediction_results", {"request_id", "prediction_value", "confidence", "probability_distribution", "feature_contributions", "model_version", "metadata"}, "Result of a prediction request");
}
