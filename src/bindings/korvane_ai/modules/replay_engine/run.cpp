// Bars and strategy into target positions, the C++ loop, and the summary map.
#include "backtest/backtest.hpp"
#include "engine.hpp"
#include "korvane/frame.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bt = korvane::core::backtest;

namespace engine {

namespace {

// NaN marks "keep the current position", the same meaning as a NaN from generate_signals. Because
// NaN never compares equal, tests for it must use isnan, not ==.
constexpr double kKeep = std::numeric_limits<double>::quiet_NaN();


// Accepts three shapes of data. A frame (has columns) reads 'close', or else 'Close', and keeps
// its index and frame=true. A Series-like object (index plus to_numpy) must give one close per
// label. Anything else goes through numpy as float64 with a None index, so trade labels become
// positions.
Bars bars_of(py::handle data) {
    if (data.is_none()) throw py::value_error("data is required");
    Bars b;
    if (py::hasattr(data, "columns")) {
        const char *col = korvane::has_column(data, "close") ? "close" : "Close";
        if (!korvane::has_column(data, col)) throw py::value_error("data has no 'close' column");
        b.index = data.attr("index");
        // one close per row: a repeated label is refused, not read as more bars
        b.close = korvane::column(data, col, py::len(b.index));
        b.frame = true;
        return b;
    }
    if (py::hasattr(data, "index") && py::hasattr(data, "to_numpy")) {
        b.index = data.attr("index");
        b.close = korvane::f64(data);
        if (static_cast<size_t>(b.close.size()) != py::len(b.index))
            throw py::value_error("data holds " + std::to_string(b.close.size()) + " closes for " +
                                  std::to_string(py::len(b.index)) + " index labels");
        return b;
    }
    py::array a = np().attr("asarray")(data, np().attr("float64"));
    if (a.ndim() == 1) {
        b.close = korvane::f64(a);
    } else if (a.ndim() == 2 && (a.shape(1) >= 4 || a.shape(1) == 1)) {
        // Shape (100, 5) takes a[:, 3], and shape (100, 1) takes a[:, 0]. Shapes (100, 2) and
        // (100, 3) fall to the error below.
        b.close = korvane::f64(a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), a.shape(1) >= 4 ? 3 : 0)]);
    } else {
        throw py::value_error("data must be a frame with a 'close' column, a series, or 1-D/2-D bars");
    }
    b.index = py::none();
    return b;
}

// Matching ignores case, so "buy" and "Long" both give 1.0. An unknown name raises with its
// upper-cased text.
double target_of_name(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == "HOLD") return kKeep;
    if (s == "BUY" || s == "LONG") return 1.0;
    if (s == "SELL" || s == "SHORT") return -1.0;
    if (s == "CLOSE" || s == "FLAT") return 0.0;
    throw py::value_error("unknown strategy action: " + s);
}

// One per-bar answer in the action vocabulary as a target position.
double target_of_action(py::handle ans) {
    if (ans.is_none()) return kKeep;
    // An (action, confidence) pair uses only its first element. The call recurses, so ((2, 0.9),)
    // also gives -1.0, and an empty sequence means keep.
    if (PyTuple_Check(ans.ptr()) || PyList_Check(ans.ptr())) {
        if (py::len(ans) == 0) return kKeep;
        return target_of_action(ans[py::int_(0)]);
    }
    if (PyUnicode_Check(ans.ptr())) return target_of_name(ans.cast<std::string>());
    // Enum members are read by member name, not value, so a member named BUY means long whatever
    // its value.
    if (py::isinstance(ans, korvane::imp("enum").attr("Enum"))) return target_of_name(ans.attr("name").cast<std::string>());
    // PyNumber_Index accepts ints, bools and numpy integer scalars. Floats fail here and take the
    // branch below: 2.0 becomes 2 and means short, 2.5 raises ValueError, and NaN also raises
    // because NaN != floor(NaN).
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(ans.ptr()));
    if (!idx) {
        PyErr_Clear();
        double v = korvane::require_number(ans, "action");
        if (v != std::floor(v)) throw py::value_error("strategy action must be an integer action, got " + korvane::str_of(ans));
        // int(v): OverflowError for an infinity, as Python gives
        idx = py::reinterpret_steal<py::object>(PyNumber_Long(py::float_(v).ptr()));
        if (!idx) throw py::error_already_set();
    }
    int overflow = 0;
    // 10**30 sets overflow, which maps to code -1. Like any negative or out-of-range code, that
    // reaches the unknown-action error.
    long long code = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) code = -1;  // far outside the vocabulary: an unknown action
    switch (code) {
        case 0: return kKeep;
        case 1: return 1.0;
        case 2: return -1.0;
        case 3: return 0.0;
    }
    throw py::value_error("unknown strategy action: " + korvane::str_of(ans));
}

// The strategy's own window attribute wins, then config['window'], then 50. Results are clamped to
// at least 1, so 0 or -5 give 1.
py::ssize_t window_of(py::handle self, py::handle strategy) {
    py::object w = py::getattr(strategy, "window", py::none());
    if (w.is_none()) w = self.attr("config").attr("get")("window", 50);
    return std::max<py::ssize_t>(1, w.cast<py::ssize_t>());
}

// Checks the forms in a fixed order. An object with generate_signals uses it even if it also has
// predict_action. Arrays, lists, tuples and Series are taken as targets directly. Only then are
// agents and plain callables asked bar by bar. Every form must give exactly one value per bar.
korvane::F64Array targets_of(py::handle self, py::handle data, const Bars &b, py::handle strategy) {
    const py::ssize_t n = b.close.size();
    korvane::F64Array t;
    if (strategy.is_none()) throw py::value_error("strategy is required");
    py::object ndarray = np().attr("ndarray");
    if (py::hasattr(strategy, "generate_signals")) {
        t = korvane::f64(strategy.attr("generate_signals")(data));
    } else if (py::isinstance(strategy, ndarray) || PyList_Check(strategy.ptr()) || PyTuple_Check(strategy.ptr()) ||
               (py::hasattr(strategy, "to_numpy") && py::hasattr(strategy, "index"))) {
        t = korvane::f64(strategy);
    } else {
        const bool agent = py::hasattr(strategy, "predict_action");
        if (!agent && !PyCallable_Check(strategy.ptr()))
            throw py::type_error("strategy must offer generate_signals or predict_action, be a target array, or be callable");
        const py::ssize_t w = window_of(self, strategy);
        py::object fn = agent ? strategy.attr("predict_action") : py::reinterpret_borrow<py::object>(strategy);
        py::object source;
        if (agent) {
            // The agent sees only numeric columns, as a 2-D float32 array. Non-frame data,
            // including a Series, is converted whole with asarray.
            source = b.frame ? data.attr("select_dtypes")(py::arg("include") = "number")
                                   .attr("to_numpy")(py::arg("dtype") = np().attr("float32"))
                             : np().attr("asarray")(data, np().attr("float32"));
        } else {
            // Frames and Series are sliced through iloc, so windows are positional rows whatever
            // the index labels.
            source = py::hasattr(data, "iloc") ? data.attr("iloc") : py::reinterpret_borrow<py::object>(data);
        }
        t = korvane::new_f64(static_cast<size_t>(n));
        double *out = t.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            // With w = 50, bar 10 sees rows 0..10 (11 rows) and bar 60 sees rows 11..60. Early
            // windows are shorter, not padded.
            py::slice win(std::max<py::ssize_t>(0, i - w + 1), i + 1, 1);
            out[i] = target_of_action(fn(source[win]));
        }
    }
    if (t.size() != n)
        throw py::value_error("strategy gave " + std::to_string(t.size()) + " signals for " + std::to_string(n) + " bars");
    return t;
}

}  // namespace

// Turns data into closes, then targets, then costs, then runs run_into without the GIL. run_into
// writes the equity curve, the trades and final_capital; the trade maps and the summary dict are
// then built with the GIL held.
py::dict run_bars(py::object self, py::object data, py::object strategy, double capital, double commission,
                  double slippage) {
    Bars b = bars_of(data);
    korvane::F64Array targets = targets_of(self, data, b, strategy);
    py::object cfg = self.attr("config");
    bt::Costs costs{commission, slippage, cfg.attr("get")("position_size", 1.0).cast<double>()};
    // A NaN position_size also fails, since every comparison with NaN is false.
    if (!(costs.fraction > 0.0 && costs.fraction <= 1.0)) throw py::value_error("position_size must be in (0, 1]");
    const double ppy = cfg.attr("get")("periods_per_year", 252).cast<double>();
    const size_t n = static_cast<size_t>(b.close.size());
    py::array_t<double> curve(static_cast<py::ssize_t>(n));  // filled by the loop, no zeroing
    std::vector<bt::Trade> trades;
    double final_capital = capital;
    bt::Figures f;
    {
        // Only raw views are used inside this block. b, targets and curve keep their arrays alive
        // until it ends.
        py::gil_scoped_release nogil;
        f = bt::run_into(korvane::view(b.close), korvane::view(targets), capital, costs, ppy,
                         {curve.mutable_data(), n}, trades, final_capital);
    }
    // Built after the GIL is reacquired because it creates Python objects.
    py::list trade_list = trade_maps(b, trades);
    self.attr("equity_curve") = curve;
    py::dict s;
    s["total_return"] = f.total_return;
    s["sharpe_ratio"] = f.sharpe_ratio;
    s["max_drawdown"] = f.max_drawdown;
    s["win_rate"] = f.win_rate;
    // Counts round trips, one per trade map.
    s["total_trades"] = py::int_(trades.size());
    s["final_capital"] = final_capital;
    s["trades"] = trade_list;
    return s;
}

}  // namespace engine
