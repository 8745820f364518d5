// korvane_ai.utils.results_tracker: module set-up, PerformanceMetrics and the
// PerformanceMonitor class (methods are real Python functions with written
// parameter lists forwarding to C++).
#include "tracker.hpp"

namespace {

// Name and type word of each PerformanceMetrics field. The order here is the dataclass field order
// and the key order of to_dict. Only the exact word "int" marks an integer field. The word is also
// looked up with korvane::builtin, so it must name a builtin.
const char *const kFields[][2] = {
    {"total_return", "float"},          {"annualized_return", "float"},  {"volatility", "float"},
    {"sharpe_ratio", "float"},          {"sortino_ratio", "float"},      {"calmar_ratio", "float"},
    {"max_drawdown", "float"},          {"max_drawdown_duration", "int"}, {"var_95", "float"},
    {"cvar_95", "float"},               {"downside_deviation", "float"}, {"total_trades", "int"},
    {"winning_trades", "int"},          {"losing_trades", "int"},        {"win_rate", "float"},
    {"avg_win", "float"},               {"avg_loss", "float"},           {"profit_factor", "float"},
    {"avg_trade_duration", "float"},    {"best_trade", "float"},         {"worst_trade", "float"},
    {"consecutive_wins", "int"},        {"consecutive_losses", "int"},   {"recovery_factor", "float"},
    {"risk_reward_ratio", "float"},
};

// Builds the PerformanceMetrics dataclass on module m from kFields, plus a namespace holding its
// docstring and to_dict. Each field gets a zero of its own type as the third argument of dc_field:
// 0 for the int fields and 0.0 for the rest.
py::object make_metrics(py::module_ m) {
    py::list fields;
    for (auto &f : kFields) {
        bool is_int = std::string(f[1]) == "int";
        fields.append(korvane::dc_field(f[0], korvane::builtin(f[1]),
                                        is_int ? py::object(py::int_(0)) : py::object(py::float_(0.0))));
    }
    py::dict ns;
    ns["__doc__"] = "Performance metrics data structure";
    // to_dict walks the same table, so a field added to kFields shows up in both the dataclass and
    // to_dict with no other change. Keys follow table order, and each value is the instance's
    // current attribute, with no conversion.
    ns["to_dict"] = korvane::python_def(
        "to_dict", "self", "self", py::cpp_function([](py::object self) {
            py::dict out;
            for (auto &f : kFields) out[f[0]] = self.attr(f[0]);
            return out;
        }),
        py::dict(), "Convert to dictionary", m.attr("__name__"));
    return korvane::make_dataclass(m, "PerformanceMetrics", fields, ns);
}

// Becomes the __doc__ of PerformanceMonitor through the class namespace built in the module
// initializer.
const char *kClassDoc =
    "Comprehensive performance monitoring and analysis.\n\n"
    "Give it the balance after each change (update_balance) and each completed trade (add_trade);\n"
    "it keeps the equity curve, the trades and the per-trade returns, computes return, risk and\n"
    "trade metrics, compares with a benchmark, draws charts, writes reports and saves its state.\n"
    "While KORVANE_AI_ENABLE_DB is \"true\" every balance update is also written to trading.portfolio.";

}  // namespace

// numpy, pandas and matplotlib are bound as module attributes, and the metrics dataclass is built
// and registered with set_metrics_class. Then PerformanceMonitor is assembled from a namespace of
// Python-level methods. Because the metrics class is registered at import, the handle kept in
// monitor.cpp is set before the monitor class even exists.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Performance monitoring and analysis utilities.";
    m.attr("np") = korvane::imp("numpy");
    m.attr("pd") = korvane::imp("pandas");
    m.attr("matplotlib") = korvane::imp("matplotlib");
    // Importing the submodule binds it as the figure attribute of the matplotlib package stored
    // above, so matplotlib.figure is reachable through that attribute.
    korvane::imp("matplotlib.figure");
    m.attr("logger") = korvane::std_logger(tracker::kModule);
    tracker::set_metrics_class(make_metrics(m));

    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = kClassDoc;
    // params is the public parameter list with its defaults, and call is the argument list
    // forwarded to impl; for __init__ these are "self, initial_balance=10000.0" and "self,
    // initial_balance". Each function is stored in ns under its own name and also returned, so a
    // caller can keep it.
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        py::object fn = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
        ns[name] = fn;
        return fn;
    };
    def("__init__", "self, initial_balance=10000.0", "self, initial_balance", py::cpp_function(&tracker::init_monitor),
        "Initialize performance monitor.\n\nArgs:\n    initial_balance: Starting account balance");
    def("update_balance", "self, balance, timestamp=None", "self, balance, timestamp",
        py::cpp_function(&tracker::update_balance),
        "Update account balance.\n\nArgs:\n    balance: Current balance\n"
        "    timestamp: Timestamp of the balance (default: now, local time)");
    // The writer goes both into the class and to set_own_writer. That is how update_balance tells
    // the class's own _save_portfolio_to_database from a subclass override, and calls the native
    // code directly for the former.
    tracker::set_own_writer(def("_save_portfolio_to_database", "self, balance, timestamp", "self, balance, timestamp",
                                py::cpp_function(&tracker::save_portfolio),
                                "Save portfolio data to database (trading.portfolio) while database use is on."));
    def("add_trade", "self, trade", "self, trade", py::cpp_function(&tracker::add_trade),
        "Add completed trade.\n\nArgs:\n    trade: Trade information dictionary (pnl, and optionally\n"
        "        duration and timestamp)");
    def("calculate_metrics", "self", "self", py::cpp_function(&tracker::calculate_metrics),
        "Calculate comprehensive performance metrics.\n\nReturns:\n    PerformanceMetrics object");
    def("_calculate_max_drawdown", "self, equity_df", "self, equity_df", py::cpp_function(&tracker::max_drawdown_of),
        "Calculate maximum drawdown and its duration in days.");
    def("_calculate_consecutive_trades", "self, trades_df", "self, trades_df",
        py::cpp_function(&tracker::consecutive_of), "Calculate maximum consecutive wins and losses.");
    def("compare_with_benchmark", "self, benchmark_returns, benchmark_name='Benchmark'",
        "self, benchmark_returns, benchmark_name", py::cpp_function(&tracker::compare_with_benchmark),
        "Compare performance with benchmark.\n\nArgs:\n    benchmark_returns: List of benchmark returns\n"
        "    benchmark_name: Name of benchmark\n\nReturns:\n    Comparison metrics");
    def("generate_report", "self, save_path=None", "self, save_path", py::cpp_function(&tracker::generate_report),
        "Generate comprehensive performance report.\n\nArgs:\n    save_path: Path to save report\n\n"
        "Returns:\n    Report string");
    def("plot_equity_curve", "self, save_path=None", "self, save_path", py::cpp_function(&tracker::plot_equity_curve),
        "Plot equity curve with drawdown.\n\nArgs:\n    save_path: Path to save plot\n\n"
        "Returns:\n    A matplotlib Figure (not registered with pyplot), or None without data");
    def("plot_trade_analysis", "self, save_path=None", "self, save_path",
        py::cpp_function(&tracker::plot_trade_analysis),
        "Plot trade analysis charts.\n\nArgs:\n    save_path: Path to save plot\n\n"
        "Returns:\n    A matplotlib Figure (not registered with pyplot), or None without trades");
    def("save_data", "self, file_path", "self, file_path", py::cpp_function(&tracker::save_data),
        "Save performance data to file.\n\nArgs:\n    file_path: Path to save data");
    def("load_data", "self, file_path", "self, file_path", py::cpp_function(&tracker::load_data),
        "Load performance data from file.\n\nArgs:\n    file_path: Path to load data from");
    // The class is made only after every method is in ns, with no base classes given.
    korvane::new_class(m, "PerformanceMonitor", py::make_tuple(), ns);
}
