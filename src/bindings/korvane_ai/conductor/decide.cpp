// The decision step of the ensemble road: an action selector that the
// application attached, else the facade's ensemble rule.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

py::object np() { return imp("numpy"); }

py::object valid_answer(py::dict predictions, const char *name) {
    if (!predictions.contains(name)) return py::none();
    py::object a = predictions[name];
    return PyDict_Check(a.ptr()) && py::dict(a).contains("action") ? a : py::object(py::none());
}

// An attached action selector (select(...) -> TradingDecision) decides from the
// agent's vote, the chart logits and the risk assessment.
py::object select_with(py::object self, py::object picker, py::dict predictions) {
    py::object ActionType = import_from("data_structures", "ActionType");
    py::object policy = valid_answer(predictions, "sb3");
    // With no usable "sb3" answer the vote is HOLD at confidence 0.0. Otherwise the answer's
    // action string is looked up by name in ActionType, so a name that is not a member raises
    // KeyError.
    py::object action = ActionType[policy.is_none() ? py::str("HOLD") : py::str(policy["action"])];
    py::object conf = policy.is_none() ? py::object(py::float_(0.0)) : py::object(policy["confidence"]);
    py::object logits = py::none();
    py::object chart = valid_answer(predictions, "chart_signals");
    if (!chart.is_none() && py::dict(chart).contains("logits")) {
        // Chart logits arrive in BUY, SELL, HOLD order and are moved to the slot that each
        // action's enum value names. For example, if HOLD=0, BUY=1 and SELL=2, raw [a, b, c]
        // becomes [c, a, b].
        py::list raw = py::list(chart["logits"]);
        py::list ordered;
        for (int i = 0; i < 3; ++i) ordered.append(0.0);
        bool fits = true;
        const char *names[] = {"BUY", "SELL", "HOLD"};
        for (int i = 0; i < 3 && fits; ++i) {
            long v = ActionType[py::str(names[i])].attr("value").cast<long>();
            // One enum value outside 0..2 stops the loop, and logits stay None rather than being
            // passed half-ordered.
            if (v < 0 || v > 2) fits = false; else ordered[v] = raw[i];
        }
        if (fits) logits = np().attr("asarray")(ordered, py::arg("dtype") = "float64");
    }
    py::object risk = py::none();
    // The risk assessment is read only when the exposure_guard answer is a dict. A dict without
    // "assessment" gives None through get.
    if (predictions.contains("exposure_guard") && PyDict_Check(py::object(predictions["exposure_guard"]).ptr()))
        risk = py::dict(predictions["exposure_guard"]).attr("get")("assessment");
    py::object mw = self.attr("model_weights");
    py::dict weights;
    // Weights come from model_weights under the member keys, with 0.0 for a member that has none,
    // and are passed under the selector's names "policy" and "ta".
    weights["policy"] = py::float_(mw.attr("get")("sb3", 0.0));
    weights["ta"] = py::float_(mw.attr("get")("chart_signals", 0.0));
    // The selector gets, in order: the action's int value, the confidence, None, the reordered
    // logits or None, the risk assessment and the weights dict.
    py::object td = picker.attr("select")(py::int_(action.attr("value")), conf, py::none(), logits, risk, weights);
    std::string name = text(td.attr("action").attr("name"));
    std::string reasoning = "Action selector decision";
    py::list reasons = py::list(td.attr("reasons"));
    // Reasons are joined after the prefix. For example, ["trend", "risk ok"] gives "Action
    // selector decision: trend, risk ok", and no reasons leaves the bare prefix.
    for (size_t i = 0; i < reasons.size(); ++i) reasoning += (i == 0 ? ": " : ", ") + text(reasons[i]);
    py::dict d;
    // Any action name other than BUY or SELL is reported as HOLD.
    d["action"] = name == "BUY" || name == "SELL" ? name : "HOLD";
    d["confidence"] = py::float_(td.attr("confidence"));
    d["reasoning"] = reasoning;
    return d;
}

// Order of choice: with no picker (or a falsy one) the ensemble rule decides. A picker with
// select_action gets all predictions and kwargs, and its result is returned unchanged. Any other
// picker goes through select_with, which ignores kwargs.
py::object decide(py::object self, py::object predictions, py::kwargs kwargs) {
    py::object picker = py::getattr(self, "decision_picker", py::none());
    if (!truthy(picker)) return self.attr("_enhanced_ensemble_decision")(predictions);
    if (py::hasattr(picker, "select_action")) return picker.attr("select_action")(predictions, **kwargs);
    return select_with(self, picker, predictions);
}

}  // namespace

void add_decision(py::dict ns) {
    ns["_decide"] = def("_decide", "self, predictions, **kwargs", "self, predictions, **kwargs",
                        py::cpp_function(&decide),
                        "Decide from member answers: the attached action selector, else the ensemble rule.");
}

}  // namespace korvane::conductor
