// korvane_ai.modules.booster_head: XGBoostModule over xgboost's XGBClassifier.
// xgboost is optional: its import failure is recorded in xgb_error.
#include "booster.hpp"

#include "korvane/relimport.hpp"
#include "korvane/passthrough.hpp"

namespace korvane::booster {
namespace {

py::handle g_module;

void import_xgboost(py::module_ m) {
    try {
        m.attr("xgb") = py::module_::import("xgboost");
        m.attr("xgb_error") = py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("xgb") = py::none();
        m.attr("xgb_error") = e.value();
    }
}

}  // namespace

py::module_ booster_module() { return py::reinterpret_borrow<py::module_>(g_module); }

}  // namespace korvane::booster

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    using namespace korvane::booster;
    m.doc() = "Gradient-boosted tree classifier (xgboost) used as feature selector and ensemble member.";
    g_module = korvane::leak(m);
    py::object typing = korvane::imp("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Union"}) m.attr(n) = typing.attr(n);
    m.attr("np") = korvane::imp("numpy");
    // outside the package layout, the top-level modules; a failure there is final
    korvane::bind_imports_or_absolute(m, 2, {{"config", {"KorvaneAIConfig"}}, {"utils.logger", {"get_logger"}}});
    import_xgboost(m);

    py::dict ns;
    ns["__doc__"] = "XGBoost-based feature selector and auxiliary classifier.";
    fill_methods(ns, m.attr("__name__"));
    korvane::new_class(m, "XGBoostModule", py::tuple(), ns);
}
