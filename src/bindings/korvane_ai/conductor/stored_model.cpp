// Stored-model road: metadata row, restoring the model, asking it once.
#include "conductor.hpp"

#include "korvane/safeload.hpp"

#include <cmath>

namespace korvane::conductor {
namespace {

// Must follow the SELECT's column order, because meta is filled by position. Changing one without
// the other mislabels the values.
const char *const kColumns[] = {"model_name", "model_type", "version", "parameters", "metrics", "status"};

py::object load_metadata(py::object self, py::object model_id) {
    require(model_id, Kind::Str, "model_id");
    py::object result = py::none(), conn = py::none();
    py::object err = catch_exception([&] {
        py::object psycopg2 = imp("psycopg2");
        // psycopg2 is imported before the database switch is read. A missing driver is therefore
        // logged as a failure even when database use is off.
        if (!db_enabled()) return;
        conn = psycopg2.attr("connect")(**db_connect_kwargs());
        py::object cur = conn.attr("cursor")();
        // model_id is sent as a query parameter, so its text is never spliced into the SQL.
        cur.attr("execute")(
            "SELECT model_name, model_type, version, parameters, metrics, status\n"
            "FROM models.model_metadata\n"
            "WHERE model_id = %s",
            py::make_tuple(model_id));
        py::object row = cur.attr("fetchone")();
        cur.attr("close")();
        conn.attr("close")();
        // The cursor and connection are already closed here, so a missing row needs no clean-up.
        if (row.is_none()) return;
        py::dict meta;
        for (size_t i = 0; i < 6; ++i) meta[kColumns[i]] = row[py::int_(i)];
        result = meta;
    });
    if (err.is_none()) return result;
    // An error raised by this closing call is swallowed so that the original failure is the one
    // logged.
    if (!conn.is_none()) catch_exception([&] { conn.attr("close")(); });
    log_error(logger_of(self), "Failed to load model metadata: " + text(err));
    return py::none();
}

// Only bytes are accepted. Type names are matched exactly and case-sensitively, so "ppo" falls
// through to the model-pack check and then to the restricted unpickler. Errors are logged and
// re-raised.
py::object deserialize(py::object self, py::object model_data, py::object model_type) {
    if (!PyBytes_Check(model_data.ptr())) raise_arg_type("model_data", "bytes", model_data);
    require(model_type, Kind::Str, "model_type");
    std::string type = text(model_type);
    try {
        if (type == "PPO" || type == "A2C" || type == "DQN" || type == "SAC" || type == "TD3") {
            // Each accepted type name is also the class name looked up in stable_baselines3.
            py::object cls = imp("stable_baselines3").attr(type.c_str());
            return load_agent(cls, model_data);
        }
        if (is_model_pack(model_data)) return load_model_pack(model_data);
        return safe_loads(model_data, DecodeScope::StoredModel);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) log_error(logger_of(self), "Failed to deserialize model: " + text(e.value()));
        throw;
    }
}

// float(x), where a one-element array counts as its single value.
double as_double(py::object x) {
    // Covers arrays with ndim > 0 and exactly one element: array([[0.7]]) is flattened and gives
    // 0.7. Zero-dimensional values go straight to float(). Larger arrays make float() raise, which
    // predict_with_model catches.
    if (py::hasattr(x, "ndim") && py::hasattr(x, "size") && x.attr("ndim").cast<long>() > 0 &&
        x.attr("size").cast<long>() == 1)
        x = x.attr("reshape")(-1)[py::int_(0)];
    return py::float_(x).cast<double>();
}

// Formats with Python's "{:.3f}", so 0.71234 gives "0.712".
std::string three_places(py::handle v) { return py::str("{:.3f}").attr("format")(v).cast<std::string>(); }

py::dict answer(double value, double confidence, const char *action, const std::string &reasoning) {
    py::dict a;
    a["prediction_value"] = value;
    a["confidence"] = confidence;
    a["action"] = action;
    a["reasoning"] = reasoning;
    return a;
}

py::object predict_with_model(py::object self, py::object model, py::object data, py::object prediction_type) {
    require(prediction_type, Kind::Str, "prediction_type");
    bool as_action = text(prediction_type) == "action";
    // Only a prediction_type of "action" picks an action; any other type always gets HOLD.
    // Thresholds are strict: 0.7 gives BUY, 0.3 gives SELL, and 0.6 or 0.4 exactly gives HOLD.
    auto act = [&](double v) { return !as_action ? "HOLD" : v > 0.6 ? "BUY" : v < 0.4 ? "SELL" : "HOLD"; };
    py::dict out;
    py::object err = catch_exception([&] {
        if (has_attr(model, "predict")) {
            py::object x = data.attr("reshape")(1, -1);
            py::object first = model.attr("predict")(x)[py::int_(0)];
            double v = as_double(first);
            // Confidence is the distance from 0.5, doubled: v=0.8 gives 0.6. Values outside [0, 1]
            // exceed 1, so v=2 gives 3.0.
            out = answer(v, std::fabs(v - 0.5) * 2, act(v), "Model prediction: " + three_places(py::float_(v)));
        } else if (has_attr(model, "predict_proba")) {
            py::object x = data.attr("reshape")(1, -1);
            // Reads column 1 of the first row, the probability of the second class.
            py::object cell = model.attr("predict_proba")(x)[py::int_(0)][py::int_(1)];
            double p = as_double(cell);
            // This is max(p, 1-p): p=0.3 gives 0.7. For NaN both comparisons fail, so isnan routes
            // it to 1-p, which stays NaN.
            double conf = (1 - p) >= p || std::isnan(p) ? 1 - p : p;
            out = answer(p, conf, act(p), "Model probability: " + three_places(py::float_(p)));
        } else {
            out = answer(0.5, 0.5, "HOLD", "Unknown model type");
        }
    });
    if (err.is_none()) return out;
    log_error(logger_of(self), "Failed to predict with model: " + text(err));
    // Failures never raise. The caller gets a HOLD with zero confidence and the error text in
    // reasoning.
    return answer(0.5, 0.0, "HOLD", "Prediction error: " + text(err));
}

}  // namespace

// _predict_with_model accepts extra keyword arguments in its Python signature, but the forwarding
// text passes only model, market_data and prediction_type.
void add_stored_model(py::dict ns) {
    ns["_load_model_metadata"] =
        def("_load_model_metadata", "self, model_id", "self, model_id", py::cpp_function(&load_metadata),
            "Read a model's row of models.model_metadata; None when database use is off, no row, or on failure.");
    ns["_deserialize_model"] = def(
        "_deserialize_model", "self, model_data, model_type", "self, model_data, model_type",
        py::cpp_function(&deserialize),
        "Restore stored model bytes: stable-baselines3 archives for PPO, A2C, DQN, SAC and TD3 (their\n"
        "serialised entries decoded by the restricted unpickler), the package's model format, else a restricted\n"
        "unpickling whose globals come from an allow-list of exact names; nothing in the bytes can run code.");
    ns["_predict_with_model"] = def(
        "_predict_with_model", "self, model, market_data, prediction_type, **kwargs",
        "self, model, market_data, prediction_type", py::cpp_function(&predict_with_model),
        "Ask a restored model for one answer: prediction value, confidence, action and reasoning.");
}

}  // namespace korvane::conductor
