// Building the member objects of the registry, each import in its own guard.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// key names the member in model_configs, models and model_states. module and cls are imported.
// slot is the attribute set on self. label appears in log lines. takes_config says whether the
// constructor gets self.config.
struct Member {
    const char *key, *module, *cls, *slot, *label;
    bool takes_config;
};

// Members are built in this table's order.
const Member kMembers[] = {
    {"sb3", "modules.agent_zoo", "Baseline3Integration", "sb3", "SB3", true},
    {"xgboost", "modules.booster_head", "XGBoostModule", "xgboost", "XGBoost", true},
    {"ensemble", "modules.calibration", "EnsembleCalibrator", "ensemble_calibrator", "Ensemble", false},
    {"exposure_guard", "modules.exposure_guard", "RiskManagementModule", "exposure_guard", "Risk Management", true},
    {"chart_signals", "modules.chart_signals", "TechnicalAnalysisModule", "chart_signals", "Technical Analysis", true},
};

void build_member(py::object self, const Member &mb) {
    py::object logger = logger_of(self);
    // Each member has its own guard, so one failing import or constructor does not stop the
    // others.
    py::object err = catch_exception([&] {
        py::object cls = import_from(mb.module, mb.cls);
        py::object instance = mb.takes_config ? cls(self.attr("config")) : cls();
        self.attr(mb.slot) = instance;
        // The instance goes into both the slot and the models registry under the member's key.
        self.attr("models")[mb.key] = instance;
        log_info(logger, std::string(mb.label) + " model initialized successfully");
    });
    if (err.is_none()) return;
    // An ImportError, including subclasses such as a missing module, is logged as a warning. Any
    // other failure is logged as an error. Both mark the member disabled.
    if (is_instance_of(err, PyExc_ImportError)) {
        log_warning(logger, std::string(mb.label) + " module not available: " + text(err));
    } else {
        log_error(logger, "Failed to initialize " + std::string(mb.label) + " model: " + text(err));
    }
    self.attr("model_states")[mb.key] = "disabled";
}

void initialize_instances(py::object self) {
    // This outer guard catches failures outside a member's own guard, such as a model_configs
    // without get. Members after that point are not built.
    py::object err = catch_exception([&] {
        py::object configs = self.attr("model_configs");
        for (const Member &mb : kMembers) {
            py::object entry = configs.attr("get")(mb.key, py::dict());
            // Only members whose config entry has a truthy "enabled" are built. A missing entry
            // reads as {} and is skipped, leaving its state untouched.
            if (!truthy(entry.attr("get")("enabled", false))) continue;
            build_member(self, mb);
        }
    });
    if (!err.is_none()) log_error(logger_of(self), "Failed to initialize model instances: " + text(err));
}

}  // namespace

void add_instances(py::dict ns) {
    ns["_initialize_model_instances"] =
        def("_initialize_model_instances", "self", "self", py::cpp_function(&initialize_instances),
            "Import and build the enabled members; a member that cannot be built is marked \"disabled\".");
}

}  // namespace korvane::conductor
