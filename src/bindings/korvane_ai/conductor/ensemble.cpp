// Ensemble rules: weighted average, voting, stacking and the fallback vote.
#include "conductor.hpp"

#include "korvane/pysum.hpp"

#include <cmath>
#include <vector>

namespace korvane::conductor {
namespace {

// The action and confidence objects are stored as given, without conversion, so the caller's types
// carry through to the result.
py::dict decision(py::handle action, py::handle confidence, const std::string &reasoning) {
    py::handle k_action = KORVANE_NAME("action"), k_conf = KORVANE_NAME("confidence"),
               k_reason = KORVANE_NAME("reasoning");
    py::dict d;
    PyDict_SetItem(d.ptr(), k_action.ptr(), action.ptr());
    PyDict_SetItem(d.ptr(), k_conf.ptr(), confidence.ptr());
    d[k_reason] = reasoning;
    return d;
}

// Neutral result whenever no answer can be used: HOLD at 0.5.
py::dict no_valid() { return decision(py::str("HOLD"), py::float_(0.5), "No valid predictions"); }

// map.get(k, default): the dict lookup directly for exact dicts.
py::object get_or(py::handle map, py::handle k, py::handle def) {
    // Exact dicts are read directly. Dict subclasses and other mappings go through their own get,
    // so an overridden get is honoured.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), k.ptr());
        // A null result with no error set means the key is absent, so the default is returned. A
        // null with an error set, such as an unhashable key, is raised.
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : def.ptr());
    }
    return map.attr("get")(k, def);
}

// Parallel vectors: index i belongs to the i-th valid answer. weights stays empty unless gathered.
// all_float picks the double fast path over generic Python arithmetic.
struct Valid {
    std::vector<py::object> actions, confidences, weights;
    bool all_float = true;  // every confidence and weight an exact float
};

// Valid answers: dicts (or subclasses) holding "action", in insertion order.
Valid gather(py::object self, py::handle predictions, bool with_weights) {
    require(predictions, Kind::Dict, "predictions");
    py::handle k_action = KORVANE_NAME("action"), k_conf = KORVANE_NAME("confidence");
    // Defaults: 0.5 for an answer without "confidence", 0.1 for a member without a weight.
    py::handle half = KORVANE_ONCE(py::float_(0.5)), tenth = KORVANE_ONCE(py::float_(0.1));
    Valid v;
    py::object weights = with_weights ? self.attr("model_weights") : py::object();
    PyObject *k, *answer;
    Py_ssize_t pos = 0;
    // PyDict_Next walks in insertion order, so Tally ties go to the earliest member.
    while (PyDict_Next(predictions.ptr(), &pos, &k, &answer)) {
        // Answers that are not dicts, or dicts without "action", are skipped without a message.
        if (!PyDict_Check(answer)) continue;
        int has = PyDict_Contains(answer, k_action.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        v.actions.push_back(py::reinterpret_borrow<py::dict>(answer)[k_action]);
        v.confidences.push_back(get_or(answer, k_conf, half));
        v.all_float = v.all_float && PyFloat_CheckExact(v.confidences.back().ptr());
        if (with_weights) {
            // The weight is looked up by the member's key in predictions, not by anything inside
            // the answer.
            v.weights.push_back(get_or(weights, k, tenth));
            v.all_float = v.all_float && PyFloat_CheckExact(v.weights.back().ptr());
        }
    }
    return v;
}

// Takes ownership of a new reference from a C API call. Null means that call set a Python error,
// which is raised.
py::object num(PyObject *r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::list as_list(const std::vector<py::object> &items) {
    py::list out;
    for (const auto &o : items) out.append(o);
    return out;
}

// sum() of floats as CPython 3.12 computes it (start 0, Neumaier compensation).
double float_sum(const std::vector<double> &xs) {
    // Neumaier compensation. For [1e16, 1.0, -1e16]: after the second step f=1e16 and c=1; after
    // the third, f=0 and c stays 1; the final f += c gives 1.0, where naive addition gives 0.0.
    double f = 0.0, c = 0.0;
    bool first = true;
    for (double x : xs) {
        // Starting from 0.0 + x turns a leading -0.0 into 0.0, as sum() with start 0 does.
        if (first) { f = 0.0 + x; first = false; continue; }
        double t = f + x;
        if (std::fabs(f) >= std::fabs(x)) c += (f - t) + x;
        else c += (x - t) + f;
        f = t;
    }
    // The compensation is added only if it is non-zero and finite, so an inf or nan in c from
    // overflowing terms does not turn a finite sum into nan.
    if (c != 0.0 && std::isfinite(c)) f += c;
    return f;
}

// For example, ("Voting ensemble decision based on ", 3) gives "Voting ensemble decision based on
// 3 models".
std::string based_on(const char *prefix, size_t n) { return std::string(prefix) + std::to_string(n) + " models"; }

// Per action (by hash and equality, first-seen order) the summed weight or count.
struct Tally {
    // Maps each action to its position in keys and scores. Lookup goes by hash and equality, so
    // equal actions share one entry.
    py::dict index;
    std::vector<py::object> keys;
    std::vector<py::object> scores;
    void add(const py::object &action, const py::object &amount) {
        PyObject *i = PyDict_GetItemWithError(index.ptr(), action.ptr());
        if (i == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            index[action] = keys.size();
            keys.push_back(action);
            // The first amount is added to int 0, as sum() would, so the score's type follows
            // normal Python addition.
            scores.push_back(num(PyNumber_Add(py::int_(0).ptr(), amount.ptr())));
            return;
        }
        size_t at = PyLong_AsSize_t(i);
        scores[at] = num(PyNumber_Add(scores[at].ptr(), amount.ptr()));
    }
    // First key with the strictly greatest score.
    py::object winner() const {
        size_t best = 0;
        for (size_t j = 1; j < keys.size(); ++j)
            if (scores[j] > scores[best]) best = j;
        return keys[best];
    }
};

py::dict weighted_average(py::object self, py::object predictions) {
    Valid v = gather(self, predictions, true);
    size_t n = v.actions.size();
    if (n == 0) return no_valid();
    py::object confidence;
    // The fast path runs only when every confidence and weight is an exact float. It reproduces
    // sum() in doubles.
    if (v.all_float) {
        std::vector<double> products(n), ws(n);
        for (size_t i = 0; i < n; ++i) {
            ws[i] = PyFloat_AS_DOUBLE(v.weights[i].ptr());
            products[i] = PyFloat_AS_DOUBLE(v.confidences[i].ptr()) * ws[i];
        }
        double total = float_sum(ws);
        // Valid answers that weigh nothing in total carry no decision.
        if (total == 0.0) return no_valid();
        // For example, confidences 0.8 and 0.6 with weights 0.5 and 0.25: products 0.4 and 0.15
        // sum to 0.55, the total is 0.75, and the confidence is about 0.733.
        confidence = py::float_(float_sum(products) / total);
    } else {
        py::list products;
        for (size_t i = 0; i < n; ++i)
            products.append(num(PyNumber_Multiply(v.confidences[i].ptr(), v.weights[i].ptr())));
        py::object total = builtin_sum(as_list(v.weights));
        // Python equality with int 0, so 0.0 or any other total equal to zero also counts as
        // weighing nothing.
        if (total.equal(py::int_(0))) return no_valid();
        confidence = num(PyNumber_TrueDivide(builtin_sum(products).ptr(), total.ptr()));
    }
    Tally t;
    // The action is chosen by summed weight alone, with confidence ignored. For example, BUY 0.5
    // against SELL 0.3 + 0.3 gives SELL at 0.6.
    for (size_t i = 0; i < n; ++i) t.add(v.actions[i], v.weights[i]);
    return decision(t.winner(), confidence, based_on("Weighted ensemble decision based on ", n));
}

py::dict vote(py::object self, py::object predictions, const char *prefix) {
    Valid v = gather(self, predictions, false);
    size_t n = v.actions.size();
    if (n == 0) return no_valid();
    Tally t;
    // Each valid answer counts as one vote, whatever its confidence.
    py::handle one = KORVANE_ONCE(py::int_(1));
    for (const auto &a : v.actions) t.add(a, py::reinterpret_borrow<py::object>(one));
    py::object mean;
    if (v.all_float) {
        std::vector<double> cs(n);
        for (size_t i = 0; i < n; ++i) cs[i] = PyFloat_AS_DOUBLE(v.confidences[i].ptr());
        // The confidence is the unweighted mean over valid answers, including those that voted for
        // losing actions.
        mean = py::float_(float_sum(cs) / static_cast<double>(n));
    } else {
        mean = num(PyNumber_TrueDivide(builtin_sum(as_list(v.confidences)).ptr(), py::int_(n).ptr()));
    }
    return decision(t.winner(), mean, based_on(prefix, n));
}

py::object checked(py::object result) {
    // Rule methods are looked up on the instance and may be replaced. A result that is neither
    // None nor a dict is reported through raise_arg_type.
    if (!result.is_none() && !PyDict_Check(result.ptr())) raise_arg_type("result", "dict", result);
    return result;
}

py::object dispatch(py::object self, py::object predictions) {
    require(predictions, Kind::Dict, "predictions");
    // Compared by equality against the three names. Any other value, including a non-string,
    // selects the fallback vote.
    py::object method = self.attr("ensemble_method");
    const char *rule = "_fallback_decision";
    if (method.equal(py::str("weighted_average"))) rule = "_weighted_average_decision";
    else if (method.equal(py::str("voting"))) rule = "_voting_decision";
    else if (method.equal(py::str("stacking"))) rule = "_stacking_decision";
    // The rule is called through self, so a replaced method on the instance or a subclass is the
    // one that runs.
    return checked(self.attr(rule)(predictions));
}

py::object stacking(py::object self, py::object predictions) {
    require(predictions, Kind::Dict, "predictions");
    // Stacking goes through the attribute as well, so it follows any replaced weighted-average
    // rule.
    return checked(self.attr("_weighted_average_decision")(predictions));
}

}  // namespace

void add_ensemble(py::dict ns) {
    ns["_enhanced_ensemble_decision"] =
        def("_enhanced_ensemble_decision", "self, predictions", "self, predictions", py::cpp_function(&dispatch),
            "Combine member answers by the rule that ensemble_method names (fallback vote for any other value).");
    ns["_weighted_average_decision"] = def(
        "_weighted_average_decision", "self, predictions", "self, predictions", py::cpp_function(&weighted_average),
        "Weighted average: the action with the greatest summed weight, the weighted mean confidence.");
    ns["_voting_decision"] = def(
        "_voting_decision", "self, predictions", "self, predictions",
        py::cpp_function([](py::object self, py::object p) {
            return vote(self, p, "Voting ensemble decision based on ");
        }),
        "Voting: the action with the most votes (first seen wins ties), the mean confidence.");
    ns["_stacking_decision"] = def("_stacking_decision", "self, predictions", "self, predictions",
                                   py::cpp_function(&stacking), "Stacking: the weighted-average rule.");
    ns["_fallback_decision"] = def(
        "_fallback_decision", "self, predictions", "self, predictions",
        py::cpp_function([](py::object self, py::object p) {
            return vote(self, p, "Fallback decision based on ");
        }),
        "Fallback: the voting rule with its own reasoning text.");
}

}  // namespace korvane::conductor
