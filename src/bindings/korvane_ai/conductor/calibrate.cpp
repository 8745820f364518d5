// The calibrator's run: it measures the trained members on rows they did not
// learn from, so its weights reward answers that hold up rather than answers
// fitted to the rows.  With validation data it measures on those; otherwise on
// the last fifth of the training data's labelled rows, where the trees are
// answered by a copy fitted on the rows before them (the members themselves
// still learn from every row).  The agent and the technical-analysis network
// do not fit the training rows' labels, so their own answers are taken.
#include "conductor.hpp"

#include "korvane/once.hpp"
#include "korvane/process.hpp"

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

// The labelled rows of `data`: (d, m, k), answers and labels from row k on.
struct Rows {
    py::dict d;
    long m = 0, k = 0;
};
Rows labelled(py::object self, py::object rows, bool held_out) {
    Rows r{self.attr("_label_data")(rows)};
    r.m = static_cast<long>(py::len(r.d["labels"]));
    if (held_out && r.m >= 2) r.k = r.m - std::max(1L, r.m / 5);
    return r;
}

py::object held_out_answers(py::object self, py::object data, py::object epochs, py::dict kwargs) {
    Rows r = labelled(self, data, true);
    if (r.m < 2) return py::none();
    return held_out_trees(self, r.d["X"][upto(r.m)], r.d["labels"], r.k, data, epochs, kwargs);
}

// A run's held-out fit started early: id(facade) -> (pid, data, future).  The
// pid keeps a forked child from waiting on its parent's pool.
py::dict started() { return py::reinterpret_borrow<py::dict>(KORVANE_ONCE(py::dict())); }

py::object key_of(py::handle self) { return py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())); }

// The run's early held-out fit of these very rows, or None.
py::object started_for(py::object self, py::object data) {
    py::object e = started().attr("get")(key_of(self));
    if (e.is_none()) return e;
    py::tuple t = e.cast<py::tuple>();
    if (t[0].cast<long long>() != static_cast<long long>(this_process()) || !py::object(t[1]).is(data)) return py::none();
    return t[2];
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
    Rows lab = labelled(self, rows, held_out);
    py::dict d = lab.d;
    py::object labels = d["labels"];
    const long m = lab.m, k = lab.k;
    if (held_out && m < 2) return skipped("too few labelled rows to hold out for calibration; give validation_data");
    py::dict answers;
    for (const char *name : kMembers) {
        if (!enabled(self, name)) continue;
        py::object p;
        if (held_out && std::string(name) == "xgboost") {
            py::object early = started_for(self, data);
            p = early.is_none() ? held_out_trees(self, d["X"][upto(m)], labels, k, data, epochs, kwargs)
                                : early.attr("result")();
        } else {
            p = self.attr("_get_model_predictions")(name, rows);
        }
        if (!p.is_none()) answers[name] = p[py::slice(k, m, 1)];
    }
    if (answers.empty()) return skipped("no member answered to calibrate on");
    py::object r = calibrator.attr("calibrate")(self.attr("models"), rows, py::arg("predictions") = answers,
                                                py::arg("labels") = labels[py::slice(k, m, 1)]);
    if (PyDict_Check(r.ptr())) r["measured_on"] = held_out ? "held_out_tail" : "validation_data";
    apply_weights(self, calibrator);
    return r;
}

void start_held_out(py::object self, py::object data, py::object epochs, py::dict kwargs) {
    if (!enabled(self, "xgboost") || !truthy(self.attr("ensemble_calibrator"))) return;
    py::cpp_function task([self, data, epochs, kwargs]() { return held_out_answers(self, data, epochs, kwargs); });
    py::object fut;
    // A pool that refuses it (shut down meanwhile) only costs the overlap: the calibrator fits it itself.
    if (!catch_exception([&] { fut = owned(self, "executor").attr("submit")(task); }).is_none()) return;
    started()[key_of(self)] = py::make_tuple(static_cast<long long>(this_process()), data, fut);
}

void end_held_out(py::object self) {
    py::object e = started().attr("pop")(key_of(self), py::none());
    if (e.is_none()) return;
    py::tuple t = e.cast<py::tuple>();
    // A fit the calibrator did not wait for ends before the run does.
    if (t[0].cast<long long>() == static_cast<long long>(this_process()))
        imp("concurrent.futures").attr("wait")(py::make_tuple(t[2]));
}

}  // namespace korvane::conductor
