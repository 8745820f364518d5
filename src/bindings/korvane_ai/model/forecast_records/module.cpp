/*
 * Builds the PredictionModel class at import. It gets BaseModel from records::base_class, sets the
 * table settings, has add_queries and add_details add methods to one namespace, then creates the
 * class and keeps it in prediction_cls.
 */
#include "forecast.hpp"

namespace rec = korvane::records;

namespace forecast {
py::handle prediction_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Prediction request record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Prediction request model";
    ns["table_name"] = "prediction_requests";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = korvane::records::str_list({
        "user_id", "session_id", "model_id", "broker_id", "symbol_id", "timeframe_id", "prediction_type",
        "input_data", "input_features", "request_timestamp", "processing_time_ms", "status", "error_message"});
    // These id columns are the ones listed as UUID fields.
    ns["_uuid_fields"] = py::make_tuple("id", "user_id", "model_id", "broker_id", "symbol_id", "timeframe_id");
    forecast::add_queries(m, ns);
    forecast::add_details(m, ns);
    forecast::prediction_cls = korvane::leak(korvane::new_class(m, "PredictionModel", py::make_tuple(base), ns));
}
