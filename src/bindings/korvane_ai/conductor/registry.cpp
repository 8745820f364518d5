// The five-member model registry, states, metrics and ensemble weights.
#include "conductor.hpp"

#include "korvane/pysum.hpp"
#include "korvane/runtime.hpp"

namespace korvane::conductor {
namespace {

// One registry row. key names the member in every facade dict, cls is stored as the config's
// "class", and weight is the raw share before normalising.
struct Entry {
    const char *key, *cls;
    int priority;
    const char *description;
    double weight, min_confidence;
};

// The five raw weights add up to 1.0 (0.4 + 0.3 + 0.2 + 0.05 + 0.05).
const Entry kRegistry[] = {
    {"sb3", "Baseline3Integration", 1, "Stable-Baselines3 RL model", 0.4, 0.6},
    {"xgboost", "XGBoostModule", 2, "XGBoost gradient boosting model", 0.3, 0.7},
    {"ensemble", "EnsembleCalibrator", 3, "Ensemble calibration model", 0.2, 0.8},
    {"exposure_guard", "RiskManagementModule", 4, "Risk management module", 0.05, 0.5},
    {"chart_signals", "TechnicalAnalysisModule", 5, "Technical analysis module", 0.05, 0.6},
};

// A new dict on each call, so members never share one metrics dict.
py::dict zero_metrics() {
    py::dict m;
    for (const char *k : {"accuracy", "precision", "recall", "f1_score", "sharpe_ratio", "total_return", "max_drawdown"})
        m[k] = 0.0;
    return m;
}

// Every entry is built enabled, and same-named keys already in the facade dicts are overwritten.
// Weights stay raw here. Instances are created last, after each models slot is set to None.
void register_models(py::object self) {
    py::dict registry;
    for (const Entry &e : kRegistry) {
        py::dict entry;
        entry["class"] = e.cls;
        entry["enabled"] = true;
        entry["priority"] = e.priority;
        entry["description"] = e.description;
        entry["weight"] = e.weight;
        entry["min_confidence"] = e.min_confidence;
        registry[e.key] = entry;
    }
    py::object configs = self.attr("model_configs"), states = self.attr("model_states");
    py::object models = self.attr("models"), perf = self.attr("model_performance");
    py::object weights = self.attr("model_weights");
    for (auto kv : registry) {
        configs[kv.first] = kv.second;
        states[kv.first] = truthy(kv.second["enabled"]) ? "enabled" : "disabled";
        models[kv.first] = py::none();
        perf[kv.first] = zero_metrics();
        weights[kv.first] = kv.second["weight"];
    }
    self.attr("_initialize_model_instances")();
}

py::list enabled_names(py::object self) {
    py::list out;
    for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("model_states"))) {
        // Names come back in model_states order, compared by equality with "enabled".
        if (py::reinterpret_borrow<py::object>(kv.second).equal(py::str("enabled"))) out.append(kv.first);
    }
    return out;
}

// weights[name] = configured weight / total for each name, when total > 0.
void normalise(py::object self, const py::list &names) {
    py::object configs = self.attr("model_configs");
    py::list ws;
    for (auto n : names) ws.append(configs[n]["weight"]);
    // A total of zero or less, which includes an empty list, leaves the weights untouched. Names
    // not listed keep their old weight. For example, sb3 and xgboost alone give 0.4/0.7 ≈ 0.571
    // and 0.3/0.7 ≈ 0.429.
    py::object total = builtin_sum(ws);
    if (!(total > py::int_(0))) return;
    py::object weights = self.attr("model_weights");
    for (size_t i = 0; i < names.size(); ++i) {
        // True division, so integer weights still give fractions.
        PyObject *q = PyNumber_TrueDivide(ws[i].ptr(), total.ptr());
        if (q == nullptr) throw py::error_already_set();
        weights[names[i]] = py::reinterpret_steal<py::object>(q);
    }
}

// Selects by the config's enabled flag, not by model_states.
void initialize_weights(py::object self) {
    py::list names;
    for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("model_configs"))) {
        if (truthy(kv.second["enabled"])) names.append(kv.first);
    }
    normalise(self, names);
}

// Selects by model_states, so a member marked by a state change takes part only if it is also
// configured.
void update_weights(py::object self) {
    py::object configs = self.attr("model_configs");
    py::list names;
    // Names enabled by a stored-model load have no registry entry and no configured share.
    for (auto n : enabled_names(self)) {
        if (configs.contains(n)) names.append(n);
    }
    // With no enabled configured model, the previous weights are kept.
    if (names.empty()) return;
    normalise(self, names);
}

bool set_enabled(py::object self, py::object name, bool on) {
    // Unknown names are warned about and return False with nothing changed.
    require(name, Kind::Str, "model_name");
    py::object logger = logger_of(self);
    if (!self.attr("model_configs").contains(name)) {
        log_warning(logger, "Unknown model: " + text(name));
        return false;
    }
    // The lock is held across the state, the config flag and the renormalisation, so the three
    // change together.
    PyLockGuard guard(owned(self, "lock"));
    self.attr("model_states")[name] = on ? "enabled" : "disabled";
    self.attr("model_configs")[name]["enabled"] = on;
    self.attr("_update_ensemble_weights")();
    log_info(logger, "Model " + text(name) + (on ? " enabled" : " disabled"));
    return true;
}

}  // namespace

// Binds the registry methods into the namespace, with enable_model and disable_model sharing
// set_enabled.
void add_registry(py::dict ns) {
    ns["_register_models"] = def("_register_models", "self", "self", py::cpp_function(&register_models),
                                 "Register the five ensemble members with states, metrics and raw weights.");
    ns["_initialize_ensemble_weights"] =
        def("_initialize_ensemble_weights", "self", "self", py::cpp_function(&initialize_weights),
            "Normalise the configured weights of the registry entries flagged enabled.");
    ns["get_enabled_models"] = def("get_enabled_models", "self", "self", py::cpp_function(&enabled_names),
                                   "Answer a new list of the model names whose state is \"enabled\".");
    ns["_update_ensemble_weights"] =
        def("_update_ensemble_weights", "self", "self", py::cpp_function(&update_weights),
            "Renormalise the weights of the enabled models (called with the facade's lock held).");
    ns["enable_model"] = def(
        "enable_model", "self, model_name", "self, model_name",
        py::cpp_function([](py::object self, py::object name) { return set_enabled(self, name, true); }),
        "Enable a registered model and renormalise the ensemble weights.\n\n"
        "Args:\n    model_name: registry key.\n\nReturns:\n    True when the model is registered, else False.");
    ns["disable_model"] = def(
        "disable_model", "self, model_name", "self, model_name",
        py::cpp_function([](py::object self, py::object name) { return set_enabled(self, name, false); }),
        "Disable a registered model and renormalise the ensemble weights.\n\n"
        "Args:\n    model_name: registry key.\n\nReturns:\n    True when the model is registered, else False.");
}

}  // namespace korvane::conductor
