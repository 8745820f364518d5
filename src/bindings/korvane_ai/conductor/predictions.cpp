// Per-row predictions of a member, asked through its real operation, as
// action codes (0 hold, 1 buy, 2 sell, 3 close): the agent's policy on a batch
// of observations, the trees' class probabilities, the technical-analysis
// network on windows of bars, the calibrator's combination of the others.
#include "conductor.hpp"

#include "korvane/torchnn.hpp"

namespace korvane::conductor {
namespace {

// numpy is fetched through imp on each call.
py::object np() { return imp("numpy"); }
// The full slice ":" used to keep every row.
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

// Row i's window of w rows ending at i, the first rows repeated before the start.
py::object windows(py::object X, long w) {
    // Zero rows are refused because padding copies the first row. With w=3 and rows r0 to r4, the
    // head is r0,r0 and the padded stack is 7 rows. This yields 5 windows: row 0 sees r0,r0,r0 and
    // row 4 sees r2,r3,r4.
    long n = X.attr("shape")[py::int_(0)].cast<long>();
    if (n == 0) throw py::value_error("no rows to predict");
    // Repeats w-1 copies of the first row; w=1 adds none.
    py::object head = np().attr("repeat")(X[py::slice(0, 1, 1)], w - 1, py::arg("axis") = 0);
    py::object padded = np().attr("concatenate")(py::make_tuple(head, X));
    py::object view = imp("numpy.lib.stride_tricks").attr("sliding_window_view");
    // (n, k, w) -> (n, w, k)
    return view(padded, w, py::arg("axis") = 0).attr("transpose")(0, 2, 1);
}

// The agent library's model: the wrapper's `model`, or the model itself.
py::object agent_codes(py::object model, py::object X) {
    // A wrapper with predict_action hands over its `model` attribute. A missing one gives None,
    // which callers read as untrained.
    py::object algo = has_attr(model, "predict_action") ? py::getattr(model, "model", py::none()) : model;
    if (algo.is_none()) return py::none();
    py::tuple shape = py::tuple(algo.attr("observation_space").attr("shape"));
    py::object x = np().attr("asarray")(X, py::arg("dtype") = "float32");
    // X must be 2-D: n rows by k values.
    long n = x.attr("shape")[py::int_(0)].cast<long>(), k = x.attr("shape")[py::int_(1)].cast<long>();
    // need is the product of the observation shape. If it equals k, rows are used directly. If it
    // is a multiple of k, each row gets a window of need/k rows. For example, shape (30, 5) with
    // k=5 gives need 150 and windows of 30 rows.
    long need = 1;
    for (auto s : shape) need *= s.cast<long>();
    py::object obs;
    if (need == k) obs = x;
    else if (k > 0 && need % k == 0) obs = windows(x, need / k);
    else
        throw py::value_error("rows of " + std::to_string(k) + " values do not fit the agent's observation space " +
                              text(shape));
    obs = obs.attr("reshape")(py::make_tuple(n) + shape);
    // Actions are chosen deterministically, flattened to one value per row and cast to int64.
    py::tuple answer = algo.attr("predict")(obs, py::arg("deterministic") = true);
    return np().attr("asarray")(answer[0]).attr("reshape")(n).attr("astype")("int64");
}

py::object tree_codes(py::object trees, py::object X) {
    // A tree wrapper whose `model` is None is untrained and answers None.
    if (py::getattr(trees, "model", py::none()).is_none()) return py::none();
    py::object proba = np().attr("asarray")(trees.attr("predict_proba")(X));
    // The argmax over the probability columns picks a column index, and class_labels, when
    // present, maps it to a code. For example, labels [2, 0, 1] with argmax 0 give code 2.
    py::object idx = np().attr("argmax")(proba, py::arg("axis") = 1);
    py::object classes = py::getattr(trees, "class_labels", py::none());
    if (!classes.is_none()) idx = np().attr("asarray")(classes, py::arg("dtype") = "int64")[idx];
    return idx.attr("astype")("int64");
}

// Logits in the order buy, sell, hold over each row's window of 30 bars.
py::object chart_codes(py::object net, py::object X) {
    // An untrained network answers None.
    if (!torchnn::weights_trained(net)) return py::none();
    long channels = net.attr("conv").attr("in_channels").cast<long>();
    long width = X.attr("shape")[py::int_(1)].cast<long>();
    // When the widths differ, a one-channel network reads column index 3 alone; the 3:4 slice
    // keeps the array 2-D. Any other mismatch raises ValueError.
    if (width != channels) {
        if (channels == 1 && width >= 4) X = X[py::make_tuple(all(), py::slice(3, 4, 1))];
        else
            throw py::value_error("the technical-analysis network reads " + std::to_string(channels) +
                                  " channels, got " + std::to_string(width));
    }
    py::object torch = imp("torch");
    // The windows give shape (n, 30, channels), passed as a contiguous float32 tensor.
    py::object t = torch.attr("as_tensor")(np().attr("ascontiguousarray")(windows(X, 30), py::arg("dtype") = "float32"));
    // The training flag is saved, the network runs in eval mode under no_grad, and both are
    // restored on the success path and the error path alike.
    bool was_training = truthy(net.attr("training"));
    net.attr("eval")();
    py::object logits;
    {
        py::object no_grad = torch.attr("no_grad")();
        no_grad.attr("__enter__")();
        try {
            logits = net(t);
        } catch (...) {
            no_grad.attr("__exit__")(py::none(), py::none(), py::none());
            net.attr("train")(was_training);
            throw;
        }
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        net.attr("train")(was_training);
    }
    // Position 0 (buy) maps to code 1, position 1 (sell) to 2 and position 2 (hold) to 0. For
    // example, a row whose argmax is 1 gives code 2.
    py::object idx = logits.attr("argmax")(py::arg("dim") = 1).attr("numpy")();
    return np().attr("asarray")(py::make_tuple(1, 2, 0))[idx].attr("astype")("int64");
}

// The features are the "X" entry of _label_data's result.
py::object features(py::object self, py::object data) { return self.attr("_label_data")(data)["X"]; }

py::object ensemble_codes(py::object self, py::object calibrator, py::object data) {
    // An uncalibrated calibrator answers None. The "ensemble" weight is skipped so the calibrator
    // never asks itself. Members answering None are left out, and if none answer, the result is
    // None.
    if (!truthy(py::getattr(calibrator, "is_calibrated", py::bool_(false)))) return py::none();
    py::dict answers;
    for (auto kv : py::dict(calibrator.attr("weights"))) {
        if (text(kv.first) == "ensemble") continue;
        py::object p = self.attr("_get_model_predictions")(kv.first, data);
        if (!p.is_none()) answers[kv.first] = p;
    }
    if (answers.empty()) return py::none();
    return calibrator.attr("combine")(answers);
}

py::object model_predictions(py::object self, py::object name, py::object data) {
    // "ensemble" reads the ensemble_calibrator attribute. Unknown names, a falsy member and any
    // failure all answer None, and failures are logged as well.
    require(name, Kind::Str, "model_name");
    std::string n = text(name);
    const char *slot = n == "sb3" ? "sb3" : n == "xgboost" ? "xgboost" : n == "chart_signals" ? "chart_signals"
                     : n == "ensemble" ? "ensemble_calibrator" : nullptr;
    if (slot == nullptr) return py::none();
    py::object member = py::getattr(self, slot, py::none());
    if (!truthy(member)) return py::none();
    py::object out = py::none();
    py::object err = catch_exception([&] {
        if (n == "sb3") out = agent_codes(member, features(self, data));
        else if (n == "xgboost") out = tree_codes(member, features(self, data));
        else if (n == "chart_signals") out = chart_codes(member, features(self, data));
        else out = ensemble_codes(self, member, data);
    });
    if (err.is_none()) return out;
    log_error(logger_of(self), "Failed to get predictions from " + n + ": " + text(err));
    return py::none();
}

// Action codes of any stored or live model for each row of the data.
py::object model_signals(py::object self, py::object model, py::object data) {
    // The order of checks matters: an agent is tried first, then trees, which need both
    // predict_proba and model, then a convolutional network, then any plain predict, whose output
    // is flattened to int64. An untrained specialised model raises here, where
    // _get_model_predictions would answer None.
    py::object X = features(self, data);
    py::object codes;
    if (has_attr(model, "predict_action") || (has_attr(model, "policy") && has_attr(model, "observation_space")))
        codes = agent_codes(model, X);
    else if (has_attr(model, "predict_proba") && has_attr(model, "model"))
        codes = tree_codes(model, X);
    else if (has_attr(model, "conv") && has_attr(model, "forward"))
        codes = chart_codes(model, X);
    else if (has_attr(model, "predict"))
        codes = np().attr("asarray")(model.attr("predict")(X)).attr("reshape")(-1).attr("astype")("int64");
    else
        throw py::type_error("model of type " + text(py::type::of(model).attr("__name__")) +
                             " offers no prediction operation");
    if (codes.is_none()) throw py::value_error("model holds no trained weights to predict with");
    return codes;
}

// Target positions for the backtest engine: buy long, sell short, close flat, hold keeps.
py::object model_targets(py::object self, py::object model, py::object data) {
    // Code 1 maps to 1.0, 2 to -1.0 and 3 to 0.0; any other code, including 0 (hold), maps to NaN.
    // For example, codes [1, 0, 2, 3] give [1, nan, -1, 0].
    py::object c = model_signals(self, model, data);
    py::object where = np().attr("where");
    py::object nan = np().attr("nan");
    return where(c.attr("__eq__")(1), 1.0, where(c.attr("__eq__")(2), -1.0, where(c.attr("__eq__")(3), 0.0, nan)));
}

}  // namespace

// Binds the three methods into the namespace.
void add_predictions(py::dict ns) {
    ns["_get_model_predictions"] =
        def("_get_model_predictions", "self, model_name, data", "self, model_name, data",
            py::cpp_function(&model_predictions),
            "One action code per row of the data from a trained member, or None (not asked, or failed).");
    ns["_model_signals"] = def("_model_signals", "self, model, data", "self, model, data",
                               py::cpp_function(&model_signals),
                               "One action code per row of the data from a model through its own prediction operation.");
    ns["_model_targets"] = def("_model_targets", "self, model, data", "self, model, data",
                               py::cpp_function(&model_targets),
                               "Backtest target positions of a model: 1 long, -1 short, 0 flat, NaN keep.");
}

}  // namespace korvane::conductor
