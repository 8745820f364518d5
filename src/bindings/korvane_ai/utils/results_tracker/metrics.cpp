// calculate_metrics and its two series helpers, over the native kernels.
#include "tracker.hpp"

#include "korvane/frame.hpp"
#include "performance/metrics.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace perf = korvane::core::perf;

namespace tracker {

namespace {

// Stands in for a missing key or a None value, and is the sortino and annualized result in the
// edge cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The profit factor when there is no average loss, and sortino when no return is negative.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exact floats, None and exact ints take fast paths; anything else, including subclasses, goes
// through number_of.
double value_of(PyObject *v, const char *what) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None) return kNaN;
    if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        // −1.0 is also a valid conversion, so only a pending error means failure, such as an int
        // too large for a double.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    py::object hold = py::reinterpret_borrow<py::object>(v);
    return number_of(hold, what);
}

py::list as_list(py::handle seq) {
    // A list, including a subclass, is borrowed as it is; any other iterable is copied into a new
    // list so the loops can use the list macros.
    if (PyList_Check(seq.ptr())) return py::reinterpret_borrow<py::list>(seq);
    return py::list(py::reinterpret_borrow<py::object>(seq));
}

// Reads up to two keys of every row (dicts) of `rows`: a missing key or None is
// NaN.  present[k] tells whether any row carries key k.  The list's size is
// re-read at each row and each row is held while its values are converted.
void read_columns(py::handle rows_in, std::initializer_list<py::handle> keys, const char *what,
                  std::vector<double> *out, bool *present) {
    py::list rows = as_list(rows_in);
    const size_t nk = keys.size();
    for (size_t k = 0; k < nk; ++k) {
        out[k].clear();
        // The reserve uses the size at the start; later growth of the list still works, only with
        // reallocation.
        out[k].reserve(static_cast<size_t>(PyList_GET_SIZE(rows.ptr())));
        present[k] = false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
        if (!PyDict_Check(row.ptr()))
            throw py::type_error(std::string(what) + " entries must be dicts, not " + Py_TYPE(row.ptr())->tp_name);
        size_t k = 0;
        for (py::handle key : keys) {
            // A missing key returns null without an error; null with an error means hashing or
            // comparing the key raised.
            PyObject *v = PyDict_GetItemWithError(row.ptr(), key.ptr());
            if (v == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                out[k].push_back(kNaN);
            } else {
                present[k] = true;
                // The key's text labels any conversion error.
                out[k].push_back(value_of(v, PyUnicode_AsUTF8(key.ptr())));
            }
            ++k;
        }
    }
}

std::vector<double> read_numbers(py::handle seq_in, const char *what) {
    py::list seq = as_list(seq_in);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        PyObject *v = PyList_GET_ITEM(seq.ptr(), i);
        // Unlike a missing key in read_columns, None here is rejected instead of becoming NaN.
        if (v == Py_None) throw py::type_error(std::string(what) + " must hold real numbers, not NoneType");
        out.push_back(value_of(v, what));
    }
    return out;
}

// Indexes rows[i][key] through Python, so it works on a list of dicts.
py::object item(py::handle rows, std::ptrdiff_t i, const char *key) {
    return py::reinterpret_borrow<py::object>(rows)[py::int_(i)][py::str(key)];
}

py::float_ f(double x) { return py::float_(x); }
py::int_ n(size_t x) { return py::int_(x); }

// Whole days from the drawdown's peak row to its recovery row (0 without one).
long long drawdown_days(const perf::Drawdown &d, const std::function<py::object(std::ptrdiff_t)> &ts) {
    // There are no days when there was no drawdown (also when it is NaN) or when the peak or
    // recovery row is unknown.
    if (!(d.max_drawdown < 0) || d.recovery == perf::kNone || d.peak == perf::kNone) return 0;
    long long days = days_between(ts(d.peak), ts(d.recovery));
    // A negative span, for example from timestamps out of order, counts as 0.
    return days > 0 ? days : 0;
}

}  // namespace

py::object calculate_metrics(py::object self) {
    py::object cls = py::reinterpret_borrow<py::object>(metrics_class());
    py::object trades = self.attr(KORVANE_NAME("trades"));
    // With no trades the default record is returned and nothing is added to metrics_history.
    if (py::len(trades) == 0) return cls();
    py::object curve = self.attr(KORVANE_NAME("equity_curve"));

    std::vector<double> tcols[2];
    bool tpresent[2];
    read_columns(trades, {KORVANE_NAME("pnl"), KORVANE_NAME("duration")}, "trades", tcols, tpresent);
    // A trade without pnl counts as NaN, but if no trade has it at all, it raises KeyError("pnl").
    if (!tpresent[0]) throw py::key_error("pnl");
    std::vector<double> balance;
    bool bpresent = false;
    read_columns(curve, {KORVANE_NAME("balance")}, "equity_curve", &balance, &bpresent);
    const std::vector<double> returns = read_numbers(self.attr(KORVANE_NAME("daily_returns")), "daily_returns");

    const double ib = number_of(self.attr(KORVANE_NAME("initial_balance")), "initial_balance");
    const double cb = number_of(self.attr(KORVANE_NAME("current_balance")), "current_balance");
    // This raises the same ZeroDivisionError, with the same message, that Python float division
    // would.
    if (ib == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    // Example: an initial balance of 10,000 and a current balance of 12,000 give 0.2.
    const double total_return = (cb - ib) / ib;

    double annualized = total_return;
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(balance.size());
    // Annualizing needs at least two curve rows with "timestamp" keys and a positive span;
    // otherwise the total return is used as it is.
    if (rows > 1) {
        long long d = days_between(item(curve, 0, "timestamp"), item(curve, rows - 1, "timestamp"));
        if (d > 0) {
            const double base = 1.0 + total_return;
            // A negative base has no real fractional power.
            annualized = base < 0 ? kNaN : std::pow(base, 365.0 / static_cast<double>(d)) - 1.0;
        }
    }

    const perf::ReturnStats rs = perf::return_stats(returns);
    // No risk-free rate is subtracted, and a volatility that is not positive gives 0.
    const double sharpe = rs.volatility > 0 ? annualized / rs.volatility : 0.0;
    double sortino = 0.0;
    // Fewer than two returns leave sortino at 0.
    if (returns.size() > 1) {
        if (rs.has_negative) sortino = rs.downside_deviation > 0 ? annualized / rs.downside_deviation : 0.0;
        else sortino = annualized > 0 ? kInf : 0.0;
    }

    perf::Drawdown dd;
    long long dd_days = 0;
    if (rows >= 2) {
        // A curve of two or more rows in which no row has "balance" raises KeyError("balance").
        if (!bpresent) throw py::key_error("balance");
        dd = perf::max_drawdown(balance);
        dd_days = drawdown_days(dd, [&](std::ptrdiff_t i) { return item(curve, i, "timestamp"); });
    }

    const perf::TradeStats ts =
        perf::trade_stats(tcols[0], tpresent[1] ? std::span<const double>(tcols[1]) : std::span<const double>());
    const double win_rate = ts.total ? static_cast<double>(ts.wins) / static_cast<double>(ts.total) : 0.0;
    // Both this and risk_reward are avg_win / avg_loss (150 / 100 gives 1.5); without a positive
    // average loss they differ: inf here, 0 there.
    const double profit_factor = ts.avg_loss > 0 ? ts.avg_win / ts.avg_loss : kInf;
    // The best and worst trades are reported with their pnl object as stored in the trade row, not
    // as the converted double.
    auto pnl_at = [&](std::ptrdiff_t i) -> py::object {
        if (i == perf::kNone) return f(kNaN);
        return py::reinterpret_borrow<py::object>(trades)[py::int_(i)][py::str("pnl")];
    };
    const double mdd = dd.max_drawdown;
    // Both ratios divide by the size of the drawdown and are 0 when the drawdown is 0.
    const double calmar = mdd != 0 ? annualized / std::fabs(mdd) : 0.0;
    const double recovery = mdd != 0 ? total_return / std::fabs(mdd) : 0.0;
    const double risk_reward = ts.avg_loss > 0 ? ts.avg_win / ts.avg_loss : 0.0;

    // The arguments are positional, so their order must match the field order of the metrics
    // class.
    py::object record = cls(f(total_return), f(annualized), f(rs.volatility), f(sharpe), f(sortino), f(calmar), f(mdd),
                            py::int_(dd_days), f(rs.var_95), f(rs.cvar_95), f(rs.downside_deviation), n(ts.total),
                            n(ts.wins), n(ts.losses), f(win_rate), f(ts.avg_win), f(ts.avg_loss), f(profit_factor),
                            f(ts.avg_duration), pnl_at(ts.best), pnl_at(ts.worst), n(ts.win_run), n(ts.loss_run),
                            f(recovery), f(risk_reward));
    py::dict snapshot;
    // Every call that has trades appends one timestamped snapshot, so repeated calls grow
    // metrics_history.
    snapshot["timestamp"] = local_now();
    snapshot["metrics"] = record.attr("to_dict")();
    self.attr(KORVANE_NAME("metrics_history")).attr("append")(snapshot);
    return record;
}

py::tuple max_drawdown_of(py::object, py::object equity_df) {
    // A frame of fewer than two rows gives (0.0, 0) without reading any columns.
    if (py::len(equity_df) < 2) return py::make_tuple(0.0, 0);
    korvane::F64Array bal = korvane::column(equity_df, "balance");
    perf::Drawdown dd = perf::max_drawdown(korvane::view(bal));
    long long days = drawdown_days(dd, [&](std::ptrdiff_t i) {
        // Timestamps are read by position (iloc), matching the indices the kernel returns,
        // whatever the frame's index is.
        return py::object(equity_df[py::str("timestamp")].attr("iloc")[py::int_(i)]);
    });
    return py::make_tuple(dd.max_drawdown, days);
}

py::tuple consecutive_of(py::object, py::object trades_df) {
    // An empty frame gives (0, 0); otherwise the result is the longest win run and the longest
    // loss run found by perf::streaks.
    if (py::len(trades_df) == 0) return py::make_tuple(0, 0);
    korvane::F64Array pnl = korvane::column(trades_df, "pnl");
    size_t w = 0, l = 0;
    perf::streaks(korvane::view(pnl), w, l);
    return py::make_tuple(w, l);
}

}  // namespace tracker
