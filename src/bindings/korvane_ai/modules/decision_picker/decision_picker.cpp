// ActionSelector: fuses policy, technical-analysis, risk and close decisions.
#include "korvane/frame.hpp"
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

#include <cmath>
#include <vector>
#include "korvane/passthrough.hpp"

namespace {

// Chooses one trading action by combining a policy action and its confidence, three
// technical-analysis logits, an optional close decision and an optional risk assessment; this is
// exposed as ActionSelector.select. A close request wins outright. Otherwise the logits become a
// softmax vote, and the two votes are weighted either from ensemble_weights or from their own
// confidences. Agreement, high risk or the larger weight then decides the action. ActionType and
// TradingDecision are looked up once at module import, so select needs that import to have
// completed.
py::handle ActionType, TradingDecision;
constexpr std::initializer_list<const char *> kRecordNames = {"ActionType", "CloseOrderDecision", "RiskAssessment",
                                                               "TradingDecision"};

// An exception raised by __bool__ or __len__ is re-raised rather than read as false.
bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

double as_float(py::handle v) {  // float(v)
    py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(v.ptr()));
    if (!f) throw py::error_already_set();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// A 1-D float64 or int32/int64 ndarray: numpy computes its softmax in double precision too.
bool flat_f64_or_int(py::handle logits) {
    if (!py::type::of(logits).is(korvane::numpy().attr("ndarray"))) return false;
    py::array a = py::reinterpret_borrow<py::array>(logits);
    const char kind = a.dtype().kind();
    // float32, int8 and int16 arrays fail this test and take the numpy fallback, where numpy keeps
    // them at lower precision.
    return a.ndim() == 1 && ((kind == 'f' && a.itemsize() == 8) || (kind == 'i' && a.itemsize() >= 4));
}

void init_impl(py::object) {}

py::object select_impl(py::object, py::object policy_action, py::object policy_confidence, py::object close_decision,
                       py::object logits, py::object risk, py::object ensemble_weights) {
    korvane::require(policy_action, korvane::Kind::Int, "policy_action");
    const double pconf = korvane::require_number(policy_confidence, "policy_confidence");
    korvane::require(ensemble_weights, korvane::Kind::Dict, "ensemble_weights", true);

    // 1. close priority
    if (truthy(close_decision) && truthy(close_decision.attr("should_close"))) {
        // Closing overrides every other input, with a fixed confidence of 0.9 and no position_size
        // passed.
        py::list reasons;
        reasons.append("close_priority");
        return TradingDecision(py::arg("action") = ActionType.attr("CLOSE"), py::arg("confidence") = 0.9,
                               py::arg("reasons") = reasons);
    }
    // 2. technical vote: softmax of the three logits, largest logit subtracted first
    long long ta_action = 2;
    // These defaults apply when the logits are None or do not hold exactly three values: action 2
    // at about one-third confidence.
    double ta_conf = 0.33;
    // For a numpy array .size counts all elements, so a 1x3 row also passes here and reaches the
    // fallback path.
    if (!logits.is_none() && py::object(logits.attr("size")).equal(py::int_(3))) {
        if (flat_f64_or_int(logits)) {
            korvane::F64Array a = korvane::f64(logits);
            const double *x = a.data();
            // Subtracting the maximum keeps exp from overflowing: logits [1000, 1001, 999] become
            // [-1, 0, -2].
            double mx = x[0];
            for (int i = 1; i < 3; ++i)
                if (!std::isnan(mx) && (std::isnan(x[i]) || x[i] > mx)) mx = x[i];  // NaN propagates as in numpy
            double e[3], s = 0.0;
            for (int i = 0; i < 3; ++i) s += (e[i] = std::exp(x[i] - mx));
            int best = 0;
            for (int i = 0; i < 3; ++i) {
                const double p = e[i] / s;
                if (std::isnan(p)) { best = i; break; }  // numpy's argmax stops at the first NaN
                // A strict > keeps the first index on ties, as argmax does; [2, 2, 0] picks 0 with
                // confidence about 0.468.
                if (p > e[best] / s) best = i;
            }
            ta_action = best;
            ta_conf = e[best] / s;
        } else {
            // other dtypes and shapes: numpy's own arithmetic (float32 stays float32, a row of three fails)
            py::object np = korvane::numpy();
            py::object ex = np.attr("exp")(logits - np.attr("max")(logits));
            py::object probs = ex / ex.attr("sum")();
            // int() turns numpy's integer into a Python int that serves both as the action code
            // and as the index into probs.
            py::object idx = korvane::builtin("int")(np.attr("argmax")(probs));
            ta_action = idx.cast<long long>();
            ta_conf = as_float(probs[idx]);
        }
    }
    // 3. weights, normalised so the confidence stays a share in [0, 1]
    double w[2];
    const bool weighted = !ensemble_weights.is_none() && truthy(ensemble_weights);
    if (weighted && ensemble_weights.contains("policy") && ensemble_weights.contains("ta")) {
        // Policy 3 and ta 1 give shares of 0.75 and 0.25. Negative weights count as 0, and two
        // zero weights fall back to an even split.
        double wp = as_float(ensemble_weights["policy"]), wt = as_float(ensemble_weights["ta"]);
        wp = wp > 0.0 ? wp : 0.0;
        wt = wt > 0.0 ? wt : 0.0;
        if (wp + wt <= 1e-12) wp = wt = 0.5;
        if (std::isinf(wp + wt)) {  // an infinite weight takes the whole share
            wp = std::isinf(wp);
            wt = std::isinf(wt);
        }
        const double sum = wp + wt;
        // Passing the shares through float stores float32 values, so a share of 0.1 becomes about
        // 0.100000001490116.
        w[0] = static_cast<float>(wp / sum);
        w[1] = static_cast<float>(wt / sum);
    } else {
        // Without usable weights, each vote is weighted by its own confidence floored at 1e-6, so
        // confidences 0.8 and 0.2 give shares of about 0.8 and 0.2.
        const double c1 = pconf > 1e-6 ? pconf : 1e-6, c2 = ta_conf > 1e-6 ? ta_conf : 1e-6;
        const double d = c1 + c2 + 1e-12;
        w[0] = c1 / d;
        w[1] = c2 / d;
    }
    // 4-5. votes and choice
    const long long pa = policy_action.cast<long long>();
    py::object final_action;
    double final_conf;
    // When both votes agree the action is kept, and the confidence is the larger share; a NaN
    // share is passed on to the clamp below.
    if (pa == ta_action) {
        final_action = policy_action;
        final_conf = std::isnan(w[0]) ? w[0] : (w[1] > w[0] ? w[1] : w[0]);
    } else if (!risk.is_none() && truthy(risk) && truthy(risk.attr("is_high_risk")())) {
        final_action = ActionType.attr("HOLD").attr("value");
        final_conf = 0.6;
    } else {
        // Otherwise the vote with the larger share wins, and a tie goes to the policy.
        const int idx = w[1] > w[0] ? 1 : 0;
        final_action = idx == 0 ? policy_action : py::int_(ta_action);
        final_conf = w[idx];
    }
    // A NaN confidence becomes 0.0, and anything else is clamped to [0, 1].
    final_conf = std::isnan(final_conf) ? 0.0 : std::fmin(1.0, std::fmax(0.0, final_conf));
    // 6-7. position size and reasons
    const double position_size = (!risk.is_none() && truthy(risk)) ? as_float(risk.attr("position_size_adjustment")) : 0.0;
    py::list reasons;
    // The reason is added whenever non-empty ensemble_weights were passed, even if they lacked the
    // policy or ta key. In that case the printed numbers are the confidence-based shares.
    if (weighted) {
        // Python's ".2f" (nan, inf), not printf's (-nan)
        reasons.append(py::str("ensemble_weights=policy:{:.2f},ta:{:.2f}").format(w[0], w[1]));
    }
    return TradingDecision(py::arg("action") = ActionType(final_action), py::arg("confidence") = final_conf,
                           py::arg("position_size") = position_size, py::arg("reasons") = reasons);
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Action selector: fuses member decisions into one trading decision.";
    m.attr("np") = korvane::imp("numpy");
    korvane::bind_imports_or_absolute(m, 2, {{"data_structures", kRecordNames}});
    ActionType = korvane::leak(m.attr("ActionType"));
    TradingDecision = korvane::leak(m.attr("TradingDecision"));
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Combine multiple model predictions to choose final action.";
    ns["__init__"] = korvane::python_def("__init__", "self", "self", py::cpp_function(&init_impl), py::dict(), nullptr, mod);
    ns["select"] = korvane::python_def(
        "select", "self, policy_action, policy_confidence, close_decision, technical_signal_logits, risk, ensemble_weights=None",
        "self, policy_action, policy_confidence, close_decision, technical_signal_logits, risk, ensemble_weights",
        py::cpp_function(&select_impl), py::dict(), nullptr, mod);
    py::object cls = korvane::new_class(m, "ActionSelector", py::make_tuple(), ns);
    cls.attr("__init__").attr("__qualname__") = "ActionSelector.__init__";
    cls.attr("select").attr("__qualname__") = "ActionSelector.select";
}
