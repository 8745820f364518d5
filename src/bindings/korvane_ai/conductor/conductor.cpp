// Module body: standard-library and numeric imports, the module logger and the
// facade class.  No package module is imported here: every component is
// imported by the step that needs it, inside its own guard.
#include "conductor.hpp"

namespace korvane::conductor {

static py::handle g_module;

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

}  // namespace korvane::conductor

static const char *kFrameworkDoc =
    "Main orchestrator of the Korvane-AI framework.\n\n"
    "Integrates the trading modules (reinforcement-learning agents, gradient-boosted trees, risk and\n"
    "technical-analysis networks) with ensemble prediction, parallel training, model save and load,\n"
    "per-model enable and disable, several ensemble methods, validation, backtesting and callback\n"
    "management.\n\n"
    "Args:\n    config: a KorvaneAIConfig object, a plain string-keyed map, or None.";

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    using namespace korvane::conductor;
    g_module = m.ptr();
    m.doc() = "The Korvane-AI framework facade.";
    // Loading fails without numpy or pandas, as the facade's callers rely on both.
    // The module namespace carries the names its callers may rely on, as a Python module would.
    for (const char *name : {"logging", "pickle", "threading"}) m.attr(name) = korvane::imp(name);
    m.attr("ThreadPoolExecutor") = korvane::imp("concurrent.futures").attr("ThreadPoolExecutor");
    m.attr("as_completed") = korvane::imp("concurrent.futures").attr("as_completed");
    m.attr("datetime") = korvane::imp("datetime").attr("datetime");
    m.attr("Path") = korvane::imp("pathlib").attr("Path");
    for (const char *name : {"Any", "Dict", "List", "Optional", "Union", "Tuple"})
        m.attr(name) = korvane::imp("typing").attr(name);
    m.attr("np") = korvane::imp("numpy");
    m.attr("pd") = korvane::imp("pandas");
    m.attr("logger") = korvane::std_logger(m.attr("__name__").cast<std::string>());

    py::dict ns;
    ns["__doc__"] = kFrameworkDoc;
    add_lifecycle(ns);
    add_registry(ns);
    add_instances(ns);
    add_storage_setup(ns);
    add_component_setup(ns);
    add_prediction(ns);
    add_batch(ns);
    add_stored_model(ns);
    add_db(ns);
    add_ensemble(ns);
    add_members(ns);
    add_decision(ns);
    add_labels(ns);
    add_predictions(ns);
    add_metrics(ns);
    add_training(ns);
    add_persistence(ns);
    add_evaluation(ns);
    add_operations(ns);
    add_loading(ns);
    korvane::new_class(m, "KorvaneAIFramework", py::tuple(), ns);
    init_run_marks();
}
