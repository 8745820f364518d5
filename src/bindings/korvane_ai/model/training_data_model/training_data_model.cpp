// korvane_ai.model.training_data_model: TrainingDataModel, data used by a training session (table training_data).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Data used by a training session.";
    korvane::records::detail_record(m, "TrainingDataModel", "training_data", {"session_id", "data_split", "symbol_id", "timeframe_id", "start_date", "end_date", "record_count", "features", "data_path", "metadata"}, "Data used by a training session");
}
