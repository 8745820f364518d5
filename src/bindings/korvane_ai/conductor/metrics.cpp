// Validation figures of one member and ensemble weights from them.  The
// classification figures compare the member's action codes with the labels
// built from the validation data the way training built them; the trading
// figures apply the position each code stands for (buy +1, sell -1, else 0)
// to the change of the close to the next bar.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// Each call imports numpy through imp, so numpy is only needed once a figure is computed.
py::object np() { return imp("numpy"); }
py::object arr(py::handle a) { return np().attr("asarray")(a); }
// Any numpy scalar or Python number becomes a double through Python's float().
double as_f(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }
bool same_length(py::handle p, py::handle d) { return py::len(p) == py::len(d); }

// Length mismatch answers 0.0 instead of raising; p=[1,2,0] against d=[1,0,0] gives 2/3.
double accuracy(py::object p, py::object d) {
    if (!same_length(p, d)) return 0.0;
    return as_f(np().attr("mean")(arr(p).attr("__eq__")(arr(d))));
}

double count(py::object mask) { return as_f(np().attr("sum")(mask)); }

// Class 1 is the positive class; p=[1,1,0], d=[1,0,1] has one true positive, so precision 1/2 and
// recall 1/2. An empty base answers 0.0.
double ratio_of_ones(py::object p, py::object d, bool over_predicted) {
    if (!same_length(p, d)) return 0.0;
    py::object pp = arr(p).attr("__eq__")(1), dd = arr(d).attr("__eq__")(1);
    double tp = count(np().attr("logical_and")(pp, dd));
    double base = count(over_predicted ? pp : dd);
    return base > 0 ? tp / base : 0.0;
}

double precision(py::object p, py::object d) { return ratio_of_ones(p, d, true); }
double recall(py::object p, py::object d) { return ratio_of_ones(p, d, false); }

// Both zero answers 0.0 so the division never sees a zero denominator; p=r=0.5 gives 0.5.
double f1(double p, double r) { return p + r == 0 ? 0.0 : 2 * (p * r) / (p + r); }

// r = diff(data) * predictions[:-1]; None when the lengths differ.
py::object returns(py::object p, py::object d) {
    // diff has one element fewer than the data, so predictions[:-1] pairs the position held at bar
    // i with the move to bar i+1; p=[1,-1,0], d=[10,12,11] gives r=[2,1].
    if (!same_length(p, d)) return py::none();
    return np().attr("diff")(arr(d)) * arr(p)[upto(-1)];
}

// numpy's std defaults to the population figure; r=[2,1] has mean 1.5 and std 0.5, so 3.0. A zero
// or NaN spread answers 0.0 through !(sd > 0).
double sharpe(py::object p, py::object d) {
    py::object r = returns(p, d);
    if (r.is_none() || r.attr("size").cast<long>() == 0) return 0.0;
    double sd = as_f(np().attr("std")(r));
    if (!(sd > 0)) return 0.0;
    return as_f(np().attr("mean")(r)) / sd;
}

// Sum of the per-step returns; r=[2,1] gives 3.0, and mismatched lengths give 0.0.
double total_return(py::object p, py::object d) {
    py::object r = returns(p, d);
    return r.is_none() ? 0.0 : as_f(np().attr("sum")(r));
}

// Never positive; r=[2,-3,1] gives c=[2,-1,0] and peak=[2,2,2], so the deepest fall is -3.
double max_drawdown(py::object p, py::object d) {
    py::object r = returns(p, d);
    if (r.is_none() || r.attr("size").cast<long>() == 0) return 0.0;
    py::object c = np().attr("cumsum")(r);
    py::object peak = np().attr("maximum").attr("accumulate")(c);
    return as_f(np().attr("min")(c - peak));
}

// Every step runs inside catch_exception, so any failure is logged and answers {} with nothing
// stored. Predictions of None also answer {} without storing. Figures go through self so overrides
// of the _calculate_ methods apply.
py::dict validate(py::object self, py::object name, py::object data) {
    require(name, Kind::Str, "model_name");
    py::dict out;
    py::object err = catch_exception([&] {
        py::object preds = self.attr("_get_model_predictions")(name, data);
        if (preds.is_none()) return;
        py::object lab = self.attr("_label_data")(data);
        py::object labels = lab["labels"], prices = lab["prices"];
        py::object p = arr(preds);
        // One prediction per row of the data; market data has no label for its last bar.
        py::object pc = py::len(p) == py::len(lab["X"]) ? p[upto(py::len(labels))] : p;
        double a = as_f(self.attr("_calculate_accuracy")(pc, labels));
        double pr = as_f(self.attr("_calculate_precision")(pc, labels));
        double re = as_f(self.attr("_calculate_recall")(pc, labels));
        double f = as_f(self.attr("_calculate_f1_score")(pr, re));
        double s = 0.0, t = 0.0, dd = 0.0;
        // Without prices the three trading figures stay 0.0.
        if (!prices.is_none()) {
            py::object where = np().attr("where");
            // The positions use all predictions, not the cut ones; codes [1,2,0] become
            // [1.0,-1.0,0.0].
            py::object pos = where(p.attr("__eq__")(1), 1.0, where(p.attr("__eq__")(2), -1.0, 0.0));
            s = as_f(self.attr("_calculate_sharpe_ratio")(pos, prices));
            t = as_f(self.attr("_calculate_total_return")(pos, prices));
            dd = as_f(self.attr("_calculate_max_drawdown")(pos, prices));
        }
        py::dict m;
        m["accuracy"] = a;
        m["precision"] = pr;
        m["recall"] = re;
        m["f1_score"] = f;
        m["sharpe_ratio"] = s;
        m["total_return"] = t;
        m["max_drawdown"] = dd;
        // The figures are stored under the facade's lock before they are answered.
        set_locked(self, "model_performance", name, m);
        out = m;
    });
    if (!err.is_none()) {
        log_error(logger_of(self), "Model validation failed for " + text(name) + ": " + text(err));
        return py::dict();
    }
    return out;
}

// For two enabled models scoring 0.6 and 0.2 the weights become 0.75 and 0.25. A model with no
// stored figures scores 0. If every score is 0 the weights are left as they were. Models that are
// not enabled keep their weights.
void update_weights(py::object self, py::object) {
    py::list enabled = self.attr("get_enabled_models")();
    if (enabled.empty()) return;
    py::object perf = self.attr("model_performance");
    std::vector<py::object> scores;
    py::object total = py::float_(0.0);
    for (auto name : enabled) {
        py::object score = py::float_(0.0);
        if (truthy(perf.attr("__contains__")(name))) {
            py::object m = perf[name];
            py::object s = m.attr("get")("f1_score", 0.0) * py::float_(0.4);
            s = s + m.attr("get")("sharpe_ratio", 0.0) * py::float_(0.3);
            s = s + m.attr("get")("total_return", 0.0) * py::float_(0.3);
            // A blend of zero or below counts as 0, so it cannot lower the others' share.
            if (s > py::int_(0)) score = s;
        }
        scores.push_back(score);
        total = total + score;
    }
    if (!(total > py::int_(0))) return;
    // The lock is taken only for the writes, after all scores are summed.
    PyLockGuard guard(owned(self, "lock"));
    py::object weights = self.attr("model_weights");
    for (size_t i = 0; i < scores.size(); ++i) {
        // A failed division turns the pending Python error into a C++ exception instead of storing
        // a null.
        PyObject *q = PyNumber_TrueDivide(scores[i].ptr(), total.ptr());
        if (q == nullptr) throw py::error_already_set();
        weights[enabled[i]] = py::reinterpret_steal<py::object>(q);
    }
}

// The forwarded argument list leaves out self, so these figures depend on their two inputs only.
template <double (*F)(py::object, py::object)>
void metric(py::dict ns, const char *name, const char *doc) {
    ns[name] = def(name, "self, predictions, data", "predictions, data", py::cpp_function(F), doc);
}

}  // namespace

// Writes one key of the named mapping attribute while holding the facade's lock.
void set_locked(py::object self, const char *map, py::handle key, py::handle value) {
    PyLockGuard guard(owned(self, "lock"));
    self.attr(map)[key] = value;
}

void add_metrics(py::dict ns) {
    metric<&accuracy>(ns, "_calculate_accuracy", "Share of predictions equal to the reference values.");
    metric<&precision>(ns, "_calculate_precision", "Share of predicted 1s that are 1 in the reference.");
    metric<&recall>(ns, "_calculate_recall", "Share of reference 1s that were predicted 1.");
    metric<&sharpe>(ns, "_calculate_sharpe_ratio", "Mean over population standard deviation of diff(data) * predictions[:-1].");
    metric<&total_return>(ns, "_calculate_total_return", "Sum of the per-step returns diff(data) * predictions[:-1].");
    metric<&max_drawdown>(ns, "_calculate_max_drawdown", "Deepest fall of the cumulative returns below their running peak.");
    ns["_calculate_f1_score"] = def(
        "_calculate_f1_score", "self, precision, recall", "precision, recall",
        py::cpp_function([](py::object p, py::object r) {
            // Both inputs must be numbers before the harmonic mean is taken.
            return f1(require_number(p, "precision"), require_number(r, "recall"));
        }), "Harmonic mean of precision and recall.");
    ns["_validate_model"] = def("_validate_model", "self, model_name, validation_data", "self, model_name, validation_data",
                                py::cpp_function(&validate),
                                "Score one member on validation data; stores and answers the seven figures, or {}.");
    ns["_update_weights_from_performance"] =
        def("_update_weights_from_performance", "self, validation_data", "self, validation_data",
            py::cpp_function(&update_weights),
            "Weights of the enabled models from 0.4 f1 + 0.3 Sharpe + 0.3 total return (negatives count 0).");
}

}  // namespace korvane::conductor
