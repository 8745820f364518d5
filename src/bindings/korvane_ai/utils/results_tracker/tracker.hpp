// korvane_ai.utils.results_tracker: PerformanceMonitor and PerformanceMetrics.
// The monitor's state lives in ordinary instance attributes (public lists and
// floats that callers read and replace); the figures are computed natively
// over arrays read out of those lists.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/runtime.hpp"

#include <string>

namespace tracker {

inline constexpr const char *kModule = "korvane_ai.utils.results_tracker";

py::handle metrics_class();  // PerformanceMetrics
void set_metrics_class(py::object cls);

// Local wall-clock date-time without zone, microsecond resolution.
py::object local_now();

// repr(float(x)): the shortest text that reads back to the same value.
std::string float_text(double x);

// A real number read from a monitor attribute or list entry; TypeError otherwise.
double number_of(py::handle value, const char *what);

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

// True when a save path asks for a file (text, not empty); TypeError for non-text.
bool wants_file(py::handle save_path);

}  // namespace tracker
