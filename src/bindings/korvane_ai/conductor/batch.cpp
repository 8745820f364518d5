// The batch road: every item of a list through predict, then a summary.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// Calls self.predict once per item, forwarding the extra keywords. Each answer must support get(),
// and any field it lacks takes a default, e.g. prediction_id "batch_3" for item 3. A failure of
// the Exception family in one item becomes an error entry and the batch goes on. Other exceptions
// end the whole call.
py::dict predict_batch(py::object self, py::object items, py::object model_id, py::object symbol,
                       py::object prediction_type, py::dict kwargs) {
    // Both checks run before any item is predicted, so bad arguments raise instead of producing
    // error entries.
    require(items, Kind::List, "market_data_list");
    check_args(model_id, symbol, prediction_type);
    py::list list = py::reinterpret_borrow<py::list>(items);
    py::object logger = logger_of(self);
    if (truthy(logger)) log_info(logger, "Making batch prediction for " + std::to_string(list.size()) + " data points");
    py::list entries;
    py::object total = py::float_(0.0);
    py::object shown = shown_id(model_id);
    for (size_t i = 0; i < list.size(); ++i) {
        py::object item = list[i];
        std::string idx = std::to_string(i);
        py::object err = catch_exception([&] {
            py::object r = self.attr("predict")(item, model_id, symbol, prediction_type, **kwargs);
            py::dict e;
            e["index"] = i;
            e["prediction_id"] = r.attr("get")("prediction_id", "batch_" + idx);
            e["model_id"] = r.attr("get")("model_id", shown);
            e["prediction_value"] = r.attr("get")("prediction_value", 0.0);
            e["confidence"] = r.attr("get")("confidence", 0.0);
            e["action"] = r.attr("get")("action", "HOLD");
            e["reasoning"] = r.attr("get")("reasoning", "Batch prediction");
            e["input_data"] = item;
            e["timestamp"] = r.attr("get")("timestamp", now_iso());
            entries.append(e);
            // The sum uses Python's + so that any numeric confidence type adds as the interpreter
            // would, without converting to double.
            PyObject *t = PyNumber_Add(total.ptr(), py::object(r.attr("get")("confidence", 0.0)).ptr());
            if (t == nullptr) throw py::error_already_set();
            total = py::reinterpret_steal<py::object>(t);
        });
        if (err.is_none()) continue;
        log_error(logger, "Failed to predict for data point " + idx + ": " + text(err));
        // An error entry has confidence 0.0, so it never counts as successful but still weighs in
        // the average.
        py::dict e;
        e["index"] = i;
        e["prediction_id"] = "batch_" + idx + "_error";
        e["model_id"] = shown;
        e["prediction_value"] = 0.0;
        e["confidence"] = 0.0;
        e["action"] = "HOLD";
        e["reasoning"] = "Error: " + text(err);
        e["input_data"] = item;
        e["timestamp"] = now_iso();
        entries.append(e);
    }
    // Counts an entry as successful only when its confidence is above zero. A prediction that
    // succeeded with confidence 0 is therefore not counted.
    long successful = 0;
    for (auto e : entries)
        if (py::object(e.attr("get")("confidence", 0.0)) > py::float_(0.0)) ++successful;
    py::dict b;
    b["batch_prediction_id"] = self.attr("_generate_prediction_id")();
    b["model_id"] = shown;
    b["symbol"] = symbol;
    b["prediction_type"] = prediction_type;
    b["total_predictions"] = entries.size();
    b["successful_predictions"] = successful;
    // An empty list gives an average of 0.0 instead of dividing by zero.
    if (entries.empty()) {
        b["average_confidence"] = 0.0;
    } else {
        // The average is over all entries, failed ones included. For example, confidences 0.6 and
        // 0.9 with one failure give a total of 1.5 over 3 entries: average 0.5, with 2 successful.
        PyObject *avg = PyNumber_TrueDivide(total.ptr(), py::int_(entries.size()).ptr());
        if (avg == nullptr) throw py::error_already_set();
        b["average_confidence"] = py::reinterpret_steal<py::object>(avg);
    }
    b["predictions"] = entries;
    b["timestamp"] = now_iso();
    return b;
}

}  // namespace

void add_batch(py::dict ns) {
    // The written parameter list gives model_id and symbol a default of None and prediction_type a
    // default of 'action'.
    ns["_predict_batch"] = def(
        "_predict_batch", "self, market_data_list, model_id=None, symbol=None, prediction_type='action', **kwargs",
        "self, market_data_list, model_id, symbol, prediction_type, kwargs", py::cpp_function(&predict_batch),
        "Predict every item of a list through predict and summarise the answers.");
}

}  // namespace korvane::conductor
