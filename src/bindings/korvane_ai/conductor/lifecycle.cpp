// Construction, the module slots and the context-manager pair.
#include "conductor.hpp"

#include "korvane/process.hpp"

namespace korvane::conductor {
namespace {

const char *const kModuleSlots[] = {"sb3",        "close_decision",     "exposure_guard", "adaptive_indicator",
                                    "chart_signals", "xgboost",         "reward_shaper",  "decision_picker",
                                    "monitoring", "temperature_scaler", "ensemble_calibrator", "price_sandbox",
                                    "combined_insight"};

py::object setting(py::handle config, const char *key, py::object def) {
    if (!truthy(config)) return def;
    return config.attr("get")(key, def);
}

void init(py::object self, py::object config) {
    self.attr("config") = config;
    self.attr("logger") = std_logger("korvane_ai.conductor");
    for (const char *slot : {"ram_governor", "worker_pool", "lazy_loader", "feed_hub", "persistence_hub",
                             "replay_engine", "hook_dispatcher"}) {
        self.attr(slot) = py::none();
    }
    for (const char *map : {"models", "model_configs", "model_states", "model_performance", "model_weights"}) {
        self.attr(map) = py::dict();
    }
    self.attr("ensemble_method") = setting(config, "ensemble_method", py::str("weighted_average"));
    self.attr("ensemble_learning_rate") = setting(config, "ensemble_learning_rate", py::float_(0.01));
    self.attr("ensemble_update_freq") = setting(config, "ensemble_update_freq", py::int_(100));
    self.attr("is_training") = false;
    self.attr("training_history") = py::list();
    self.attr("validation_history") = py::list();
    self.attr("performance_metrics") = py::dict();
    self.attr("prediction_history") = py::list();
    self.attr("executor") = imp("concurrent.futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = 4);
    self.attr("lock") = imp("threading").attr("Lock")();
    // Keeps training runs apart; `lock` guards the state, performance and weight maps.
    self.attr("_training_lock") = imp("threading").attr("Lock")();
    korvane::own(self);  // the pool and the locks serve this process only
    // Smallest next-bar return that labels a bar buy (or, negated, sell).
    self.attr("label_threshold") = 0.001;
    for (const char *step : {"_initialize_modules", "_initialize_persistence_hub", "_initialize_replay_engine",
                             "_initialize_hook_dispatcher", "_initialize_feed_hub", "_initialize_ensemble_weights"}) {
        self.attr(step)();
    }
    log_info(logger_of(self), "Korvane-AI Framework initialized successfully");
}

void initialize_modules(py::object self) {
    try {
        for (const char *slot : kModuleSlots) self.attr(slot) = py::none();
        self.attr("_register_models")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_error(logger_of(self), "Failed to initialize modules: " + text(e.value()));
        throw;
    }
}

void exit_context(py::object self) {
    py::object logger = logger_of(self);
    if (truthy(logger)) log_info(logger, "Cleaning up Korvane-AI Framework");
    owned(self, "executor").attr("shutdown")(py::arg("wait") = true);
    if (has_attr(self, "auto_cleanup")) self.attr("auto_cleanup")();
    if (has_attr(self, "wait_for_all")) self.attr("wait_for_all")();
}

// A forked child's copy of the pool counts idle workers the child does not have
// (a task handed to it would never run), and a parent thread may have held a
// lock at the fork: they are kept referenced, never used, and replaced.
void take_over(py::handle self) {
    py::object executor = imp("concurrent.futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = 4);
    py::object lock = imp("threading").attr("Lock")(), training = imp("threading").attr("Lock")();
    korvane::adopt(self, {{"executor", executor}, {"lock", lock}, {"_training_lock", training}});
}

}  // namespace

py::object owned(py::handle self, const char *name) { return korvane::owned_attr(self, py::str(name), take_over); }

void add_lifecycle(py::dict ns) {
    // read directly in a forked child, it is the child's pool
    ns["executor"] = korvane::owned_property("executor", &take_over, "The pool of 4 workers that runs training.");
    ns["__init__"] = def("__init__", "self, config=None", "self, config",
                         py::cpp_function([](py::object self, py::object config) { init(self, config); }),
                         "Build the facade: registry, components, storage and ensemble weights.\n\n"
                         "Args:\n    config: a KorvaneAIConfig object, a plain string-keyed map, or None.");
    ns["_initialize_modules"] =
        def("_initialize_modules", "self", "self", py::cpp_function(&initialize_modules),
            "Reset the module slots and register the models; failures are logged and raised again.");
    ns["__enter__"] = def("__enter__", "self", "self", py::cpp_function([](py::object self) { return self; }),
                          "Enter the context: answers the facade itself.");
    ns["__exit__"] = def("__exit__", "self, exc_type, exc_val, exc_tb", "self",
                         py::cpp_function([](py::object self) { exit_context(self); }),
                         "Leave the context: shut the worker pool down; never suppresses an exception.");
}

}  // namespace korvane::conductor
