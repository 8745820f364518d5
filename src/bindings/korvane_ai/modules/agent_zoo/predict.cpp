// Prediction with the policy's own probability as confidence, clean-up,
// access and saving.
#include "zoo.hpp"

namespace korvane::zoo {
namespace {

using korvane::method;

constexpr long kDefaultAction = 2;
constexpr double kDefaultPredictionConfidence = 0.25;
// Used when the policy's probability for the action cannot be read.
constexpr double kDefaultConfidence = 0.8;

// Returned when there is no agent or prediction fails: action 2 with confidence 0.25.
py::tuple default_answer() { return py::make_tuple(kDefaultAction, kDefaultPredictionConfidence); }

// `action, _state = answer`, with the interpreter's unpacking errors.
py::object first_of_pair(py::object answer) {
    if (!py::isinstance<py::iterable>(answer))
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(answer.ptr())->tp_name + " object");
    py::list items;
    for (auto item : answer) {
        items.append(item);
        if (py::len(items) > 2) throw py::value_error("too many values to unpack (expected 2)");
    }
    if (py::len(items) < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(py::len(items)) + ")");
    return items[0];
}

// int(action); a one-element array gives its single value.
py::object as_int(py::object action) {
    // An exact int is returned unchanged; a one-element array such as array([1]) goes through
    // item() to give 1; anything else goes through int().
    if (PyLong_CheckExact(action.ptr())) return action;
    py::object size = py::getattr(action, "size", py::none());
    if (PyLong_Check(size.ptr()) && size.cast<long long>() == 1 && py::hasattr(action, "item"))
        return korvane::builtin("int")(action.attr("item")());
    return korvane::builtin("int")(action);
}

// Predicts deterministically; errors derived from Exception, and C++ exceptions, are logged and
// turned into the default answer.
py::tuple predict_action(py::object self, py::object observation) {
    py::object model = self.attr("model");
    if (model.is_none()) {
        log_warning(logger_of(self), "SB3 model is None; returning default action");
        return default_answer();
    }
    try {
        py::object action = first_of_pair(model.attr("predict")(observation, py::arg("deterministic") = true));
        // The confidence is computed with the raw action, before it is converted to int.
        py::object confidence = self.attr("_calculate_confidence")(observation, action);
        return py::make_tuple(as_int(action), confidence);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_error(logger_of(self), "Error during prediction: " + korvane::error_text(e));
    } catch (const std::exception &e) {  // unpacking errors raised from C++
        log_error(logger_of(self), "Error during prediction: " + korvane::error_text(e));
    }
    return default_answer();
}

// Probability the policy gives the chosen action for the (single) observation,
// with the observation converted the way the policy's own predict converts it.
py::object calculate_confidence(py::object self, py::object observation, py::object action) {
    try {
        py::object model = self.attr("model");
        // An agent lacking predict or policy gets confidence 0.8.
        if (py::hasattr(model, "predict") && py::hasattr(model, "policy")) {
            py::object policy = model.attr("policy");
            py::object obs = observation;
            py::object no_grad;
            if (py::hasattr(policy, "obs_to_tensor")) {
                // obs_to_tensor returns a tuple whose first item is the tensor; gradients are
                // disabled only in this branch.
                obs = policy.attr("obs_to_tensor")(observation)[py::int_(0)];
                no_grad = korvane::imp("torch").attr("no_grad")();
                no_grad.attr("__enter__")();
            }
            py::object probs;
            try {
                probs = policy.attr("get_distribution")(obs).attr("distribution").attr("probs");
            } catch (...) {
                // Leaves the no_grad context before a failure propagates.
                if (no_grad) no_grad.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
            if (no_grad) no_grad.attr("__exit__")(py::none(), py::none(), py::none());
            // Row 0 of the batch, column action; a None probs falls through to 0.8.
            if (!probs.is_none()) return korvane::builtin("float")(probs[py::make_tuple(0, action)].attr("item")());
        }
        return py::float_(kDefaultConfidence);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning(logger_of(self), "Could not calculate confidence: " + korvane::error_text(e));
    } catch (const std::exception &e) {
        log_warning(logger_of(self), "Could not calculate confidence: " + korvane::error_text(e));
    }
    return py::float_(kDefaultConfidence);
}

// With no agent nothing happens, not even logging; otherwise the attribute is deleted, set back to
// None, algorithm_name cleared and the garbage collector run. Errors are logged, not raised.
void cleanup(py::object self) {
    try {
        if (self.attr("model").is_none()) return;
        py::delattr(self, "model");
        self.attr("model") = py::none();
        self.attr("algorithm_name") = py::none();
        korvane::imp("gc").attr("collect")();
        log_info(logger_of(self), "SB3 model cleaned up successfully");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_error(logger_of(self), "Error during SB3 model cleanup: " + korvane::error_text(e));
    }
}

py::object get_model(py::object self) { return self.attr("model"); }

// path must be str; with no agent the call only warns, and a failing save is logged and then
// rethrown.
void save_model(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    py::object model = self.attr("model");
    if (model.is_none()) {
        log_warning(logger_of(self), "No model to save");
        return;
    }
    try {
        model.attr("save")(path);
        log_info(logger_of(self), "SB3 model saved to " + py::str(path).cast<std::string>());
    } catch (py::error_already_set &e) {
        log_error(logger_of(self), "Failed to save SB3 model: " + korvane::error_text(e));
        throw;
    }
}

}  // namespace

void fill_predict(py::dict ns) {
    ns["predict_action"] = method("predict_action", &predict_action, py::arg("self"), py::arg("observation"));
    ns["_calculate_confidence"] = method("_calculate_confidence", &calculate_confidence, py::arg("self"),
                                         py::arg("observation"), py::arg("action"));
    ns["cleanup"] = method("cleanup", &cleanup, py::arg("self"));
    ns["get_model"] = method("get_model", &get_model, py::arg("self"));
    ns["save_model"] = method("save_model", &save_model, py::arg("self"), py::arg("path"));
}

}  // namespace korvane::zoo
