// EnsembleCalibrator: measures how reliable each ensemble member is on
// labelled data (its accuracy, its skill over always answering the most
// common label, and how often each answer it gives is right) and turns that
// into member weights and calibrated confidences that the ensemble uses.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

namespace {

using korvane::imp;
using Codes = std::vector<long long>;

// Binds every method to the calibration module's name, with no extra defaults.
py::object def(const char *name, const char *params, const char *call, py::object impl, const char *doc) {
    return korvane::python_def(name, params, call, std::move(impl), py::dict(), doc,
                               py::str("korvane_ai.modules.calibration"));
}

void init(py::object self) {
    self.attr("is_calibrated") = false;
    self.attr("calibration_history") = py::list();
    self.attr("weights") = py::dict();
    self.attr("reliability") = py::dict();
    self.attr("class_precision") = py::dict();
}

// Whole-number action codes of one member (or the labels).
Codes codes(py::handle a, const std::string &what) {
    py::object np = imp("numpy");
    // Inputs are flattened to 1-d float64 first. A value like 2.0 passes, while 1.5 or NaN fails
    // the comparison with its truncation.
    py::object arr = np.attr("asarray")(a, py::arg("dtype") = "float64").attr("reshape")(-1);
    if (!py::bool_(np.attr("all")(np.attr("equal")(arr, np.attr("trunc")(arr)))))
        throw py::value_error(what + " must be whole-number action codes");
    return arr.attr("astype")("int64").attr("tolist")().cast<Codes>();
}

py::dict calibrate(py::object self, py::object models, py::object data, py::object predictions, py::object labels) {
    korvane::require(models, korvane::Kind::Dict, "models");
    if (predictions.is_none() || labels.is_none())
        throw py::value_error(
            "calibration needs the members' answers and the labels of the data: "
            "calibrate(models, data, predictions={name: codes}, labels=codes)");
    korvane::require(predictions, korvane::Kind::Dict, "predictions");
    Codes y = codes(labels, "labels");
    const size_t n = y.size();
    // Empty labels are rejected before any division by n.
    if (n == 0) throw py::value_error("no labelled rows to calibrate on");
    std::map<long long, size_t> label_count;
    for (auto v : y) ++label_count[v];
    size_t majority = 0;
    for (auto &kv : label_count) majority = std::max(majority, kv.second);
    // base is the share of the most common label. For example, labels [0, 0, 1, 2] give 2/4 = 0.5.
    const double base = double(majority) / double(n);

    py::list members;
    py::dict reliability, precision, weights;
    std::vector<double> skill, acc;
    for (auto kv : py::reinterpret_borrow<py::dict>(predictions)) {
        py::object model = py::reinterpret_borrow<py::dict>(models).attr("get")(kv.first);
        // Only the entry whose model is the calibrator itself is skipped; names absent from models
        // are still calibrated.
        if (model.is(self)) continue;
        std::string name = py::str(kv.first);
        Codes p = codes(kv.second, "predictions of " + name);
        if (p.size() != n)
            throw py::value_error("predictions of " + name + " hold " + std::to_string(p.size()) + " answers for " +
                                  std::to_string(n) + " labels");
        size_t right = 0;
        // Example: answers [1, 1, 0] against labels [1, 0, 0] give answer 1 a tally of (1, 2), so
        // precision 0.5, and answer 0 a tally of (1, 1), so precision 1.0; accuracy is 2/3.
        std::map<long long, std::pair<size_t, size_t>> per;  // answer -> (right, given)
        for (size_t i = 0; i < n; ++i) {
            bool ok = p[i] == y[i];
            right += ok;
            auto &c = per[p[i]];
            c.first += ok;
            ++c.second;
        }
        py::dict cp;
        for (auto &c : per) cp[py::int_(c.first)] = double(c.second.first) / double(c.second.second);
        double a = double(right) / double(n);
        members.append(kv.first);
        reliability[kv.first] = a;
        precision[kv.first] = cp;
        acc.push_back(a);
        // Skill is clamped at 0, so a member no better than always answering the commonest label
        // earns no skill weight.
        skill.push_back(std::max(0.0, a - base));
    }
    if (members.empty()) throw py::value_error("no member answers to calibrate on");
    double s_skill = 0, s_acc = 0;
    for (size_t i = 0; i < acc.size(); ++i) s_skill += skill[i], s_acc += acc[i];
    for (size_t i = 0; i < acc.size(); ++i) {
        // Weights normalise skill, or accuracy when every skill is 0, or are uniform when every
        // accuracy is also 0. For example, accuracies 0.7 and 0.6 with a base of 0.5 give skills
        // 0.2 and 0.1, so weights 2/3 and 1/3.
        double w = s_skill > 0 ? skill[i] / s_skill : s_acc > 0 ? acc[i] / s_acc : 1.0 / double(acc.size());
        weights[members[i]] = w;
    }
    // State changes only after every member has passed its checks, so a raised error keeps the
    // previous calibration.
    self.attr("weights") = weights;
    self.attr("reliability") = reliability;
    self.attr("class_precision") = precision;
    self.attr("is_calibrated") = true;
    py::dict result;
    result["status"] = "completed";
    result["members"] = members;
    result["samples"] = py::int_(n);
    result["baseline_accuracy"] = base;
    // The caller gets copies and the history gets a deep copy, so mutating the result does not
    // touch the calibrator's state.
    result["reliability"] = reliability.attr("copy")();
    result["weights"] = weights.attr("copy")();
    result["class_precision"] = imp("copy").attr("deepcopy")(precision);
    self.attr("calibration_history").attr("append")(imp("copy").attr("deepcopy")(result));
    return result;
}

void require_calibrated(py::object self) {
    if (!py::bool_(self.attr("is_calibrated"))) throw py::value_error("the calibrator has not been calibrated");
}

// How often the member was right when it gave this answer; None when it never gave it.
py::object confidence(py::object self, py::object name, py::object code) {
    require_calibrated(self);
    py::object per = self.attr("class_precision").attr("get")(name);
    // Returns None for an unknown member and, via dict.get, for an answer the member never gave
    // during calibration.
    if (per.is_none()) return py::none();
    return per.attr("get")(code);
}

// Per row, the answer with the largest weight x calibrated confidence summed
// over the members that gave it; 0 (hold) when no member carries any weight.
py::object combine(py::object self, py::object predictions) {
    require_calibrated(self);
    korvane::require(predictions, korvane::Kind::Dict, "predictions");
    py::dict weights = self.attr("weights"), prec = self.attr("class_precision");
    std::vector<std::pair<Codes, std::pair<double, py::dict>>> votes;
    size_t n = 0;
    bool first = true;
    for (auto kv : py::reinterpret_borrow<py::dict>(predictions)) {
        // Members without a calibrated weight are ignored; every remaining member must answer for
        // the same number of rows.
        if (!weights.contains(kv.first)) continue;
        Codes p = codes(kv.second, "predictions of " + std::string(py::str(kv.first)));
        if (!first && p.size() != n) throw py::value_error("members answered for different numbers of rows");
        n = p.size();
        first = false;
        votes.push_back({std::move(p), {weights[kv.first].cast<double>(), prec[kv.first]}});
    }
    if (votes.empty()) throw py::value_error("none of the calibrated members answered");
    std::vector<long long> out(n, 0);
    for (size_t i = 0; i < n; ++i) {
        std::map<long long, double> score;
        for (auto &v : votes) {
            // An answer never seen during calibration scores 0.0.
            py::object c = v.second.second.attr("get")(py::int_(v.first[i]), 0.0);
            score[v.first[i]] += v.second.first * c.cast<double>();
        }
        // best starts at 0, so only a positive score wins, and a tie goes to the smallest code
        // because the map iterates in ascending order. For example, a member with weight 0.6
        // answering 1 at precision 0.5 scores 0.3, another with weight 0.4 answering 2 at
        // precision 0.9 scores 0.36, and 2 wins.
        double best = 0;
        for (auto &s : score)
            if (s.second > best) best = s.second, out[i] = s.first;
    }
    return imp("numpy").attr("asarray")(py::cast(out), py::arg("dtype") = "int64");
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Ensemble calibration member of the framework facade.";
    py::dict ns;
    ns["__doc__"] = "Ensemble calibrator: member reliability, weights and calibrated confidences from labelled data.";
    ns["__init__"] = def("__init__", "self", "self", py::cpp_function([](py::object self) { init(self); }),
                         "Start uncalibrated, with an empty calibration history.");
    ns["calibrate"] = def(
        "calibrate", "self, models, data, predictions=None, labels=None", "self, models, data, predictions, labels",
        py::cpp_function(&calibrate),
        "Measure each member's reliability on labelled data.\n\n"
        "Args:\n    models: map of model name to instance; the calibrator's own entry is skipped.\n"
        "    data: the data the answers were given on.\n"
        "    predictions: map of member name to one action code per labelled row.\n"
        "    labels: the reference action code of each row.\n\n"
        "Returns:\n    A new map: status, members, samples, baseline_accuracy (always answering the commonest\n"
        "    label), reliability (accuracy), weights (skill over the baseline, summing to 1) and\n"
        "    class_precision (per member, how often each of its answers was right).\n\n"
        "Raises:\n    ValueError: without answers and labels, or when they do not line up.");
    ns["combine"] = def("combine", "self, predictions", "self, predictions", py::cpp_function(&combine),
                        "Combine member action codes row by row by weight x calibrated confidence.");
    ns["confidence"] = def("confidence", "self, model_name, action", "self, model_name, action",
                           py::cpp_function(&confidence),
                           "Calibrated confidence of a member's answer: how often that answer was right.");
    // EnsembleCalibrator is created with no base classes.
    korvane::new_class(m, "EnsembleCalibrator", py::tuple(), ns);
}
