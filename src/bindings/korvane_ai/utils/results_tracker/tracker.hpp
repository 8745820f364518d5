// korvane_ai.utils.results_tracker: PerformanceMonitor and PerformanceMetrics.
// The monitor's state lives in ordinary instance attributes (public lists and
// floats that callers read and replace); the figures are computed natively
// over arrays read out of those lists.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/runtime.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tracker {

inline constexpr const char *kModule = "korvane_ai.utils.results_tracker";

py::handle metrics_class();  // PerformanceMetrics
void set_metrics_class(py::object cls);

// Local wall-clock date-time without zone, microsecond resolution.
py::object local_now();

// repr(float(x)): the shortest text that reads back to the same value.
std::string float_text(double x);

// A real number read from a monitor attribute or list entry; TypeError otherwise
// (an int beyond the float range: OverflowError, as float() gives).
double number_of(py::handle value, const char *what);

// Two return series as doubles (series.cpp): lists and tuples read side by side
// (exact floats straight from their objects, other numbers converted, after which
// both are read from private copies), float64 buffers used in place.
class SeriesPair {
public:
    // Rows [start, start + len) of both series, as soon as they are read.
    using BlockFn = std::function<void(const double *, const double *, size_t)>;

    // Finds the rows (may run Python code: iteration, to_numpy) but reads none.
    SeriesPair(py::handle first, const char *first_name, py::handle second, const char *second_name);
    SeriesPair(const SeriesPair &) = delete;
    SeriesPair &operator=(const SeriesPair &) = delete;
    size_t first_size() const { return static_cast<size_t>(a_.n); }
    size_t second_size() const { return static_cast<size_t>(b_.n); }
    // Reads every row; when both have one length, `block` sees them `step` rows at a time from row 0.
    void read(const BlockFn &block = {}, size_t step = 0);
    // Valid after read(), while the pair lives.
    std::span<const double> first() const { return {a_.data, first_size()}; }
    std::span<const double> second() const { return {b_.data, second_size()}; }

private:
    struct Source {
        py::object keep;  // the list, tuple or buffer exporter read from
        Py_buffer view{};
        bool viewing = false;
        PyObject **items = nullptr;  // a list or tuple source's items
        Py_ssize_t n = 0;
        const double *data = nullptr;
        const char *what = "";
        Source() = default;
        Source(const Source &) = delete;
        ~Source();
    };
    struct Lease {  // the shared read buffers, while held
        bool held = false;
        ~Lease();
    };
    void resolve(Source &src, py::handle obj);
    void bind(Source &src);
    void snapshot(Source &src);
    void fill(size_t start, size_t end);
    Source a_, b_;
    double *da_ = nullptr, *db_ = nullptr;
    bool copied_ = false;
    std::unique_ptr<double[]> own_a_, own_b_;
    Lease lease_;
};

// Whole days of (b - a), fraction dropped toward minus infinity as timedelta.days
// does; text is read as a date-time first.
long long days_between(py::handle a, py::handle b);

// Monitor operations (each a method of PerformanceMonitor).
void init_monitor(py::object self, py::object initial_balance);
void update_balance(py::object self, py::object balance, py::object timestamp);
void add_trade(py::object self, py::object trade);
void save_portfolio(py::object self, py::object balance, py::object timestamp);
void save_portfolio_native(py::handle self, double balance, py::handle timestamp);
py::object save_portfolio_function();  // the class's own _save_portfolio_to_database
void set_own_writer(py::object fn);

py::object calculate_metrics(py::object self);
py::tuple max_drawdown_of(py::object self, py::object equity_df);
py::tuple consecutive_of(py::object self, py::object trades_df);
py::dict compare_with_benchmark(py::object self, py::object benchmark_returns, py::object benchmark_name);
py::str generate_report(py::object self, py::object save_path);
py::object plot_equity_curve(py::object self, py::object save_path);
py::object plot_trade_analysis(py::object self, py::object save_path);
void save_data(py::object self, py::object file_path);
void load_data(py::object self, py::object file_path);

// Writes the file at `path` (a link: the file it points to) through a staging file
// renamed over it, so it is always the old or the new file; `write` fills the
// staging file (`shown` names it) and may call into Python.
void replace_file(py::object path, const std::function<void(int fd, const std::string &shown)> &write);
void replace_file(py::object path, const std::string &data);

// True when a save path asks for a file (text, not empty); TypeError for non-text.
bool wants_file(py::handle save_path);

}  // namespace tracker
