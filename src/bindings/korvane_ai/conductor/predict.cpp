// predict: the batch road, the stored-model road and the ensemble road.
#include "conductor.hpp"

#include <functional>

namespace korvane::conductor {

// Type checks run before logging or routing, so a wrongly typed argument fails before any model is
// touched.
void check_args(py::handle model_id, py::handle symbol, py::handle prediction_type) {
    require(model_id, Kind::Str, "model_id", true);
    require(symbol, Kind::Str, "symbol", true);
    require(prediction_type, Kind::Str, "prediction_type");
}

// Any falsy model id, such as None or "", is reported in records as "ensemble". A non-empty id is
// kept as given.
py::object shown_id(py::object model_id) { return truthy(model_id) ? model_id : py::object(py::str("ensemble")); }

namespace {

// All four OHLC keys are checked before any column is read. The columns are stacked and then
// transposed, so each row is one bar. For example, four lists of 3 values give shape (3, 4), and a
// "volume" list adds a fifth column, giving (3, 5).
py::object to_array(py::dict map) {
    for (const char *k : {"open", "high", "low", "close"})
        if (!map.contains(k)) throw py::value_error("Market data must contain 'open', 'high', 'low', 'close' fields");
    py::object np = imp("numpy");
    py::list columns;
    for (const char *k : {"open", "high", "low", "close"}) columns.append(map[k]);
    py::object arr = np.attr("array")(columns).attr("T");
    if (map.contains("volume")) arr = np.attr("column_stack")(py::make_tuple(arr, np.attr("array")(map["volume"])));
    return arr;
}

// Holds the fields every road shares. The prediction id comes from the facade's own generator.
py::dict base_record(py::object self, py::object model_id, py::object prediction_type) {
    py::dict r;
    r["prediction_id"] = self.attr("_generate_prediction_id")();
    r["model_id"] = model_id;
    r["prediction_type"] = prediction_type;
    return r;
}

// Runs last, after the prediction fields, and stamps the input echo and the current time.
void finish(py::dict r, py::object echo) {
    r["input_data"] = echo;
    r["timestamp"] = now_iso();
}

// The neutral answer for failures and for an ensemble with no enabled members: value 0.0,
// confidence 0.0, action "HOLD".
py::dict hold_record(py::object self, py::object model_id, py::object prediction_type, py::object echo,
                     const std::string &reasoning) {
    py::dict r = base_record(self, model_id, prediction_type);
    r["prediction_value"] = 0.0;
    r["confidence"] = 0.0;
    r["action"] = "HOLD";
    r["reasoning"] = reasoning;
    finish(r, echo);
    return r;
}

// A truthy model_manager is used first. Otherwise a ModelSaver is built over persistence_hub.
py::object load_model_data(py::object self, py::object model_id) {
    py::object manager = attr_or(self, "model_manager", py::none());
    if (truthy(manager)) return manager.attr("load_model")(model_id);
    try {
        py::object Saver = import_from("utils.save_model", "ModelSaver");
        return Saver(py::arg("persistence_hub") = self.attr("persistence_hub")).attr("load_model")(model_id);
    } catch (py::error_already_set &e) {
        // Only an ImportError is turned into a ValueError, after a warning; any other error
        // propagates unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        std::string msg = text(e.value());
        log_warning(logger_of(self), "Model saver module not available: " + msg);
        throw py::value_error("Model loading not available: " + msg);
    }
}

// `a, b = value`, failing as the interpreter's unpacking does.
std::pair<py::object, py::object> unpack_pair(py::object value) {
    // The interpreter's "cannot unpack non-iterable" message is raised only when the value has no
    // iterator slot and is not a sequence. Any other failure to get an iterator is re-raised as it
    // is.
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    int got = 0;
    // At most three items are read, which is enough to tell "too many" apart from exactly two
    // without draining a long iterator. For example, a 3-tuple gives got == 3 and raises "too many
    // values".
    for (; got < 3; ++got) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[got] = py::reinterpret_steal<py::object>(next);
    }
    if (got < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    if (got > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// The input echo, built when a record is built (an input without `shape` fails there).
using Echo = std::function<py::object()>;

// Every step runs inside catch_exception, in this order: metadata lookup, data load,
// deserialisation by the metadata's model_type, prediction, record. Any failure is logged and
// answered with a hold record whose reasoning is "Error: " plus the message.
py::dict stored_road(py::object self, py::object data, py::object model_id, py::object symbol,
                     py::object prediction_type, const Echo &echo, py::dict kwargs) {
    py::dict record;
    // record is filled only on the success path, so an empty err means record is complete.
    py::object err = catch_exception([&] {
        std::string id = text(model_id);
        py::object meta = self.attr("_load_model_metadata")(model_id);
        if (!truthy(meta)) throw py::value_error("Model with ID " + id + " not found");
        // The loader's result must unpack into exactly two items, and only the first is used.
        py::object model_data = unpack_pair(load_model_data(self, model_id)).first;
        if (!truthy(model_data)) throw py::value_error("Model data for ID " + id + " not found");
        py::object model = self.attr("_deserialize_model")(model_data, meta.attr("get")("model_type"));
        py::object answer = self.attr("_predict_with_model")(model, data, prediction_type, **kwargs);
        record = base_record(self, model_id, prediction_type);
        // Keys missing from the model's answer fall back to value 0.0, confidence 0.5, action
        // "HOLD" and a generic reasoning.
        record["prediction_value"] = answer.attr("get")("prediction_value", 0.0);
        record["confidence"] = answer.attr("get")("confidence", 0.5);
        record["action"] = answer.attr("get")("action", "HOLD");
        record["reasoning"] = answer.attr("get")("reasoning", "Model prediction");
        // The echo is built here, inside the catch, so an array input without a shape fails like
        // any other step.
        finish(record, echo());
        // Saving to the database happens only when symbol is a non-empty string.
        if (PyUnicode_Check(symbol.ptr()) && truthy(symbol)) {
            py::object row_echo = record["input_data"];
            // A mapping that is not exactly a dict, such as a dict subclass, is copied into a
            // plain dict before saving.
            if (!PyDict_CheckExact(row_echo.ptr())) row_echo = py::dict(row_echo);
            py::object stored = self.attr("_save_prediction_to_db")(
                model_id, symbol, prediction_type, record["prediction_value"], record["confidence"], row_echo,
                py::arg("prediction_id") = record["prediction_id"]);
            // A None from the save is reported only when db_enabled() is true.
            if (stored.is_none() && db_enabled())
                log_warning(logger_of(self), "Prediction " + text(record["prediction_id"]) + " was not stored");
        }
        // A falsy dispatcher means no notice is sent at all.
        py::object hooks = self.attr("hook_dispatcher");
        // The registry's prediction notice also reaches its webhooks; a registry
        // without it is told through its "prediction" trigger.
        if (truthy(hooks) && has_attr(hooks, "trigger_prediction_callback"))
            hooks.attr("trigger_prediction_callback")(record["prediction_id"], model_id, record, record["input_data"]);
        else if (truthy(hooks))
            hooks.attr("trigger_callbacks")("prediction", py::arg("prediction_id") = record["prediction_id"],
                                            py::arg("model_id") = model_id, py::arg("result") = record,
                                            py::arg("input_data") = record["input_data"]);
    });
    if (err.is_none()) return record;
    log_error(logger_of(self), "Failed to predict with model_id " + text(model_id) + ": " + text(err));
    // On failure the record keeps the caller's model_id, not the shown id.
    return hold_record(self, model_id, prediction_type, echo(), "Error: " + text(err));
}

// Unlike the stored road, nothing here is wrapped in a catch, so errors from _ask_members or
// _decide propagate to the caller.
py::dict ensemble_road(py::object self, py::object data, py::object model_id, py::object prediction_type,
                       const Echo &echo, py::dict kwargs) {
    py::object enabled = self.attr("get_enabled_models")();
    // An empty list of enabled models gives a hold record and no call to the members.
    if (!truthy(enabled)) {
        log_warning(logger_of(self), "No models enabled for prediction");
        return hold_record(self, shown_id(model_id), prediction_type, echo(), "No models enabled");
    }
    py::object predictions = self.attr("_ask_members")(enabled, data);
    py::object d = self.attr("_decide")(predictions, **kwargs);
    py::dict r = base_record(self, shown_id(model_id), prediction_type);
    py::object confidence = d.attr("get")("confidence", 0.5);
    // The ensemble's confidence fills both prediction_value and confidence.
    r["prediction_value"] = confidence;
    r["confidence"] = confidence;
    r["action"] = d.attr("get")("action", "HOLD");
    r["reasoning"] = d.attr("get")("reasoning", "Ensemble decision");
    r["model_predictions"] = predictions;
    r["enabled_models"] = enabled;
    // The weights are copied so that later renormalisation leaves this record's weights as they
    // were.
    r["ensemble_weights"] = self.attr("model_weights").attr("copy")();
    finish(r, echo());
    // Only this road appends to prediction_history; stored-model records are not kept there.
    self.attr("prediction_history").attr("append")(r);
    py::object logger = logger_of(self);
    if (truthy(logger)) log_info(logger, "Trading decision: " + text(r["action"]));
    return r;
}

// A list always goes to the batch method, whatever model_id is. A map is converted to an OHLC(V)
// array. The stored road needs a non-empty string id and a truthy persistence_hub. Everything else
// goes to the ensemble. For example, model_id "m1" with persistence_hub None reaches the ensemble,
// and its record shows "m1".
py::object predict(py::object self, py::object market_data, py::object model_id, py::object symbol,
                   py::object prediction_type, py::dict kwargs) {
    check_args(model_id, symbol, prediction_type);
    py::object logger = logger_of(self);
    if (truthy(logger)) log_info(logger, "Making trading prediction with model_id: " + text(model_id));
    if (PyList_Check(market_data.ptr()))
        return self.attr("_predict_batch")(market_data, model_id, symbol, prediction_type, **kwargs);
    py::object data = market_data;
    bool is_map = PyDict_Check(market_data.ptr());
    if (is_map) data = to_array(py::reinterpret_borrow<py::dict>(market_data));
    // The lambda captures the original input: a map is echoed as given, and any other input is
    // echoed only by its shape.
    Echo echo = [market_data, is_map]() -> py::object {
        if (is_map) return market_data;
        py::dict e;
        e["data_shape"] = market_data.attr("shape");
        return e;
    };
    if (PyUnicode_Check(model_id.ptr()) && truthy(model_id) && truthy(self.attr("persistence_hub")))
        return stored_road(self, data, model_id, symbol, prediction_type, echo, kwargs);
    return ensemble_road(self, data, model_id, prediction_type, echo, kwargs);
}

}  // namespace

// Binds predict into the namespace with its Python signature, defaults and docstring.
void add_prediction(py::dict ns) {
    ns["predict"] = def(
        "predict", "self, market_data, model_id=None, symbol=None, prediction_type='action', **kwargs",
        "self, market_data, model_id, symbol, prediction_type, kwargs", py::cpp_function(&predict),
        "Answer a trading decision record for market data.\n\n"
        "Args:\n    market_data: an array, one OHLC(V) map, or a list of such inputs (batch).\n"
        "    model_id: stored model to ask; None or empty asks the ensemble.\n"
        "    symbol: when given, a stored-model prediction is recorded in the database.\n"
        "    prediction_type: \"action\", \"price\" or \"signal\".\n\n"
        "Returns:\n    A decision record map, or a batch record map for a list.");
}

}  // namespace korvane::conductor
