// korvane_ai.model.prediction_feedback_model: PredictionFeedbackModel, feedback on a prediction result (table prediction_feedback).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Feedback on a prediction result.";
    // The columns result_id and request_id are the ones add_feedback in forecast_records fills
    // from the result and the request.
    korvane::records::detail_record(m, "PredictionFeedbackModel", "prediction_feedback", {"result_id", "request_id", "actual_value", "is_correct", "error_margin", "user_rating", "comments", "metadata"}, "Feedback on a prediction result");
}
