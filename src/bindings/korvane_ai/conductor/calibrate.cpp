// The calibrator's run: it measures the trained members on rows they did not
// learn from, so its weights reward answers that hold up rather than answers
// fitted to the rows.  With validation data it measures on those; otherwise on
// the last fifth of the training data's labelled rows, where the trees are
// answered by a copy fitted on the rows before them (the members themselves
// still learn from every row).  The agent and the technical-analysis network
// do not fit the training rows' labels, so their own answers are taken.
#include "conductor.hpp"

#include <algorithm>

namespace korvane::conductor {
namespace {

constexpr const char *kMembers[] = {"sb3", "xgboost", "chart_signals"};

py::dict skipped(const char *reason) {
    py::dict r;
    r["status"] = "skipped";
    r["reason"] = reason;
    return r;
}

bool enabled(py::object self, const char *name) {
    return self.attr("model_states").attr("get")(name).equal(py::str("enabled"));
}

// The trees' answer for every row of `data` from a copy fitted on the first k
// labelled rows (X, y); None while the trees hold no fitted classifier or the
// copy's fit failed (its own error line says why).
py::object held_out_trees(py::object self, py::object X, py::object y, long k, py::object data, py::object epochs,
                          py::dict kwargs) {
    py::object trees = self.attr("xgboost");
    if (!truthy(trees) || py::getattr(trees, "model", py::none()).is_none()) return py::none();
    py::tuple in = fit_inputs(X[upto(k)], y[upto(k)]);
    py::object twin = imp("copy").attr("copy")(trees);
    py::dict kw = kwargs.attr("copy")();
    // A base booster may have learnt the held-out rows already.
    if (kw.contains("xgb_model")) PyDict_DelItemString(kw.ptr(), "xgb_model");
    py::object r = twin.attr("train")(in[0], in[1], py::arg("epochs") = epochs, **kw);
    if (PyDict_Check(r.ptr()) && py::reinterpret_borrow<py::dict>(r).attr("get")("status").equal(py::str("failed")))
        return py::none();
    twin.attr("class_labels") = in[2].attr("tolist")();
    return self.attr("_model_signals")(twin, data);
}

// Spreads the calibrator's weights over the share those members hold together.
void apply_weights(py::object self, py::object calibrator) {
    py::dict w = py::dict(py::getattr(calibrator, "weights", py::dict()));
    if (w.empty()) return;
    PyLockGuard guard(owned(self, "lock"));
    py::object weights = self.attr("model_weights");
    double share = 0;
    for (auto kv : w) share += py::float_(weights.attr("get")(kv.first, 0.0)).cast<double>();
    for (auto kv : w) weights[kv.first] = kv.second.cast<double>() * share;
}

}  // namespace

py::object calibrate_members(py::object self, py::object data, py::object validation, py::object epochs,
                             py::dict kwargs) {
    py::object calibrator = self.attr("ensemble_calibrator");
    const bool held_out = validation.is_none();
    py::object rows = held_out ? data : validation;
    py::dict d = self.attr("_label_data")(rows);
    py::object labels = d["labels"];
    const long m = static_cast<long>(py::len(labels));
    long k = 0;  // answers and labels from row k on
    if (held_out) {
        if (m < 2) return skipped("too few labelled rows to hold out for calibration; give validation_data");
        k = m - std::max(1L, m / 5);
    }
    py::dict answers;
    for (const char *name : kMembers) {
        if (!enabled(self, name)) continue;
        py::object p = held_out && std::string(name) == "xgboost"
                           ? held_out_trees(self, d["X"][upto(m)], labels, k, data, epochs, kwargs)
                           : self.attr("_get_model_predictions")(name, rows);
        if (!p.is_none()) answers[name] = p[py::slice(k, m, 1)];
    }
    if (answers.empty()) return skipped("no member answered to calibrate on");
    py::object r = calibrator.attr("calibrate")(self.attr("models"), rows, py::arg("predictions") = answers,
                                                py::arg("labels") = labels[py::slice(k, m, 1)]);
    if (PyDict_Check(r.ptr())) r["measured_on"] = held_out ? "held_out_tail" : "validation_data";
    apply_weights(self, calibrator);
    return r;
}

}  // namespace korvane::conductor
