// Features and class labels from the data handed to training or validation,
// built the same way for both so predictions are scored against what the
// members learnt.  Label codes follow the trading environment's actions:
// 0 hold, 1 buy, 2 sell.
//   - a column named "label" holds the labels; the other numeric columns are features;
//   - market data (a frame with a close column, or a 1-D price series) is labelled
//     from the next bar's return against a small threshold; the last bar has no label;
//   - any other table is features followed by its labels in the last numeric column.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

py::object np() { return imp("numpy"); }

py::object f64(py::handle a) { return np().attr("asarray")(a, py::arg("dtype") = "float64"); }

const char *close_column(py::handle frame) {
    py::object cols = frame.attr("columns");
    for (const char *c : {"close", "Close"})
        if (truthy(cols.attr("__contains__")(c))) return c;
    return nullptr;
}

// 1 where the next bar's return is above the threshold, 2 below its negative, else 0.
py::object next_bar_labels(py::object prices, double threshold) {
    py::object errstate = np().attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
    errstate.attr("__enter__")();
    py::object ret;
    try {
        ret = prices[from(1)] / prices[upto(-1)] - py::int_(1);
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    py::object where = np().attr("where");
    py::object sell = where(ret.attr("__lt__")(py::float_(-threshold)), 2, 0);
    return where(ret.attr("__gt__")(py::float_(threshold)), 1, sell).attr("astype")("int64");
}

[[noreturn]] void no_labels() {
    throw py::value_error(
        "cannot tell labels from features: give a 'label' column, market data with a close column, "
        "or a table whose last numeric column holds the labels");
}

py::object finite(py::object x) {
    if (truthy(np().attr("isnan")(x).attr("any")())) return np().attr("nan_to_num")(x);
    return x;
}

// {"X": features of every row, "labels": int labels (one per row, or one
// fewer for market data), "prices": closes of every row or None}.
py::dict label_data(py::object self, py::object data) {
    if (!has_attr(data, "shape")) throw py::type_error("data must be an array or a data frame, not " + text(py::type::of(data).attr("__name__")));
    size_t nd = py::len(data.attr("shape"));
    double threshold = py::float_(attr_or(self, "label_threshold", py::float_(0.001))).cast<double>();
    py::object X, y = py::none(), prices = py::none();
    bool market = false;
    if (nd == 2 && has_attr(data, "select_dtypes")) {
        py::object num = data.attr("select_dtypes")(py::arg("include") = py::make_tuple("number"));
        py::object cols = data.attr("columns");
        const char *close = close_column(num);
        if (close) prices = f64(num[close]);
        if (truthy(cols.attr("__contains__")("label"))) {
            y = f64(data["label"]);
            if (truthy(num.attr("columns").attr("__contains__")("label"))) {
                py::list drop;
                drop.append("label");
                num = num.attr("drop")(py::arg("columns") = drop);
            }
            X = f64(num);
        } else if (close) {
            X = f64(num);
            market = true;
        } else {
            X = f64(num);
        }
    } else if (nd == 2) {
        X = f64(data);
    } else if (nd == 1) {
        prices = f64(data);
        X = prices.attr("reshape")(-1, 1);
        market = true;
    } else {
        throw py::value_error("data must be one- or two-dimensional, got " + std::to_string(nd) + " dimensions");
    }
    X = finite(X);
    if (market) {
        y = next_bar_labels(prices, threshold);
    } else if (y.is_none()) {
        if (X.attr("shape")[py::int_(1)].cast<long>() < 2) no_labels();
        y = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
        X = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), upto(-1))];
    }
    py::dict out;
    out["X"] = X;
    out["labels"] = np().attr("trunc")(finite(f64(y))).attr("astype")("int64");
    out["prices"] = prices;
    return out;
}

// (X, y, classes): the rows that carry a label.
py::tuple training_data(py::object self, py::object data) {
    py::dict d = label_data(self, data);
    py::object y = d["labels"];
    return fit_inputs(d["X"][upto(py::len(y))], y);
}

}  // namespace

py::tuple fit_inputs(py::object X, py::object y) {
    if (py::len(y) == 0) throw py::value_error("no labelled rows to train on");
    py::object uniq = np().attr("unique")(y);
    if (py::len(uniq) < 2) {
        long only = uniq[py::int_(0)].cast<long>();
        y = np().attr("append")(y, only == 0 ? 1 : 0);
        X = np().attr("vstack")(py::make_tuple(X, X[py::slice(0, 1, 1)]));
    }
    py::tuple ui = np().attr("unique")(y, py::arg("return_inverse") = true);
    return py::make_tuple(X, ui[1].attr("astype")("int64"), ui[0]);
}

void add_labels(py::dict ns) {
    ns["_label_data"] = def("_label_data", "self, data", "self, data", py::cpp_function(&label_data),
                            "Features, labels (0 hold, 1 buy, 2 sell or the caller's) and closes of the data.");
    ns["_prepare_xgboost_data"] =
        def("_prepare_xgboost_data", "self, data", "self, data", py::cpp_function(&training_data),
            "Boosted-tree inputs: (X, y renumbered 0..k-1 with k >= 2, the label each class stands for).");
}

}  // namespace korvane::conductor
