// BacktestEngine: bar-by-bar strategy backtests (the loop runs in C++).
#include "engine.hpp"

namespace engine {

// Every numpy lookup in this module and in run.cpp goes through this handle, including asarray,
// float32, ndarray and the empty equity curve.
py::handle np() { return KORVANE_ONCE(korvane::imp("numpy")); }

namespace {

// Sets every attribute the other methods read: config, logger, results and equity_curve, plus the
// _strategies, _data and _runs dicts that the run operations in runs.cpp fill and query.
void init_impl(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    // None and an empty dict both become a fresh dict, so later config.get calls never meet None.
    // A non-empty dict is stored as the same object, so later edits by the caller are seen by
    // later runs.
    self.attr("config") = py::bool_(config) ? config : py::dict();
    self.attr("logger") = korvane::std_logger("korvane_ai.modules.replay_engine");
    self.attr("results") = py::dict();
    // Zero-length until run_bars replaces it with one equity value per bar.
    self.attr("equity_curve") = np().attr("empty")(0);
    self.attr("_strategies") = py::dict();
    self.attr("_data") = py::dict();
    self.attr("_runs") = py::dict();
}

py::object get_results_impl(py::object self) {
    py::object r = self.attr("results");
    korvane::require(r, korvane::Kind::Dict, "results", true);
    return r;
}

// JSON of numpy scalars and arrays as plain numbers and lists; anything else as text.
py::object json_default(py::object value) {
    // tolist turns numpy scalars and arrays into plain Python numbers and lists. For example,
    // numpy.float64(0.5) becomes 0.5 and a 1-D array becomes a list. Objects with isoformat, such
    // as date-like trade labels, become ISO text.
    if (py::hasattr(value, "tolist")) return value.attr("tolist")();
    if (py::hasattr(value, "isoformat")) return value.attr("isoformat")();
    return py::str(value);
}

// Dumps results as indented JSON with json_default as the fallback, encodes it as UTF-8 and hands
// it to write_replacing. A non-str filepath raises before anything is logged; JSON or OS errors
// give False.
bool save_impl(py::object self, py::object filepath) {
    korvane::require(filepath, korvane::Kind::Str, "filepath");
    py::object logger = self.attr("logger");
    try {
        korvane::log_info(logger, "Saving backtest results to " + filepath.cast<std::string>());
        py::object text = korvane::imp("json").attr("dumps")(self.attr("results"), py::arg("indent") = 2,
                                                             py::arg("default") = py::cpp_function(&json_default));
        // written beside the target, then moved into place: no half-written file on failure
        write_replacing(filepath, text.attr("encode")("utf-8").cast<std::string>());
        return true;
    } catch (py::error_already_set &e) {
        // Only Exception subclasses become a logged False; KeyboardInterrupt, SystemExit and
        // similar are re-raised untouched.
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger, "Failed to save results: " + korvane::error_text(e));
        return false;
    }
}

}  // namespace

// Two call forms. A BacktestConfig with no strategy goes to run_config, which answers a
// BacktestResult. Otherwise the three numbers are checked and run_bars builds the summary, which
// becomes self.results. Python Exceptions and C++ pybind exceptions are logged and then re-raised.
py::object run_impl(py::object self, py::object data, py::object strategy, py::object initial_capital,
                    py::object commission, py::object slippage) {
    // A config passed together with a strategy is not routed here; it continues below as bar data.
    if (is_config(data) && strategy.is_none()) return run_config(self, data);
    if (strategy.is_none())
        throw py::type_error("run_backtest() needs a strategy (got None); a BacktestConfig alone runs its registered one");
    // These checks run before the start message, so a bad number raises without any log line.
    const double capital = korvane::require_number(initial_capital, "initial_capital");
    const double comm = korvane::require_number(commission, "commission");
    const double slip = korvane::require_number(slippage, "slippage");
    py::object logger = self.attr("logger");
    try {
        korvane::log_info(logger, "Starting backtest...");
        py::dict summary = run_bars(self, data, strategy, capital, comm, slip);
        self.attr("results") = summary;
        korvane::log_info(logger, "Backtest completed successfully");
        return std::move(summary);
    } catch (py::error_already_set &e) {
        // Errors outside Exception, such as KeyboardInterrupt, are re-raised without a failure
        // log.
        if (e.matches(PyExc_Exception)) korvane::log_error(logger, "Backtest failed: " + korvane::error_text(e));
        throw;
    } catch (py::builtin_exception &e) {
        korvane::log_error(logger, "Backtest failed: " + korvane::error_text(e));
        throw;
    }
}

}  // namespace engine

// This text states the input forms and action vocabulary that bars_of, targets_of and
// target_of_action in run.cpp implement. Change them together.
static const char *kRunDoc =
    "Run backtest on historical data.\n\n"
    "Args:\n"
    "    data: Historical price data: a pandas DataFrame with a 'close' column (bars in time order),\n"
    "        a Series of closes, or an array (1-D closes, or 2-D bars whose column 3 is the close).\n"
    "        A BacktestConfig given alone runs the strategy registered for its model_id over the bars\n"
    "        registered (or loaded) for its symbol and date range, and answers a BacktestResult\n"
    "        (the run's backtest_id and its summary).\n"
    "    strategy: Trading strategy to test, one of:\n"
    "        - an object with generate_signals(data) answering one target position per bar\n"
    "          (> 0 long, < 0 short, 0 flat, NaN keep the current position);\n"
    "        - such a target array or Series itself;\n"
    "        - an object with predict_action(observation) (the agent wrapper's interface), called per bar\n"
    "          with the last `window` bars' numeric columns as a float32 array;\n"
    "        - a callable called per bar with the window of the last `window` bars (a DataFrame slice for\n"
    "          frames, an array slice otherwise).\n"
    "        Per-bar answers are actions: 0/'HOLD' keep, 1/'BUY' go long, 2/'SELL' go short, 3/'CLOSE' go\n"
    "        flat (an (action, confidence) pair, an enum member named so, or None for hold also serve).\n"
    "        `window` is the strategy's `window` attribute, else config['window'], else 50.\n"
    "    initial_capital: Starting capital\n"
    "    commission: Commission rate on traded notional, charged on entry and on exit\n"
    "    slippage: Slippage rate; fills are moved against the trader by this fraction of the price\n\n"
    "Trades fill at the close of the bar that asks for them, committing config['position_size'] (default 1.0)\n"
    "of equity; a position still open after the last bar is closed at the last close.\n\n"
    "Returns:\n"
    "    Backtest results dictionary: total_return, sharpe_ratio (per-bar returns annualised with\n"
    "    config['periods_per_year'], default 252), max_drawdown (positive fraction), win_rate,\n"
    "    total_trades, final_capital and trades (one map per round trip).";

// BacktestEngine is built as a Python class from the ns dict of wrapped functions, not as a pybind
// class. Every entry must therefore be in ns before new_class runs.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Backtest engine for evaluating trading strategies.";
    for (const char *n : {"logging", "pathlib"}) m.attr(n) = korvane::imp(n);
    m.attr("pd") = korvane::imp("pandas");
    m.attr("np") = engine::np();
    m.attr("Path") = korvane::imp("pathlib").attr("Path");
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Backtest engine for evaluating trading strategies.";
    // Each entry pairs a Python parameter list, with its defaults, and the argument list forwarded
    // to the C++ function, stored in ns under the method name.
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("__init__", "self, config=None", "self, config", py::cpp_function(&engine::init_impl),
        "Initialize backtest engine.\n\nArgs:\n    config: Configuration dictionary");
    def("run_backtest", "self, data, strategy=None, initial_capital=10000.0, commission=0.001, slippage=0.0001",
        "self, data, strategy, initial_capital, commission, slippage", py::cpp_function(&engine::run_impl), kRunDoc);
    def("get_results", "self", "self", py::cpp_function(&engine::get_results_impl), "Get backtest results.");
    def("save_results", "self, filepath", "self, filepath", py::cpp_function(&engine::save_impl),
        "Save backtest results to file (JSON).\n\nArgs:\n    filepath: Output path\n\n"
        "Returns:\n    True if successful, False otherwise");
    // Must run before new_class so that the run-by-identifier methods are in ns when the class is
    // created.
    engine::add_run_ops(m, ns, mod);
    korvane::new_class(m, "BacktestEngine", py::make_tuple(), ns);
}
