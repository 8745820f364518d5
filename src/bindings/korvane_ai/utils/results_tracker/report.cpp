// generate_report: the fixed plain-text report over calculate_metrics.
#include "tracker.hpp"

namespace tracker {

// None or an empty string means no file; any other value must be a str, which require checks.
bool wants_file(py::handle save_path) {
    if (save_path.is_none()) return false;
    korvane::require(save_path, korvane::Kind::Str, "save_path", true);
    return py::len(save_path) > 0;
}

namespace {

// Uses the builtin format, so spec follows Python's format mini-language: 12345.678 with ",.2f"
// gives "12,345.68", and 0.1234 with ".2%" gives "12.34%".
std::string fmt(py::handle value, const char *spec) {
    return py::str(KORVANE_ONCE(korvane::builtin("format"))(value, spec)).cast<std::string>();
}

// Python's > between value and bound; an exception raised by the comparison propagates.
bool above(py::handle value, double bound) {
    // A failed test (NaN included) takes the other line.
    const int r = PyObject_RichCompareBool(value.ptr(), py::float_(bound).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// save_path is checked before any metric is computed, so a bad path fails early. calculate_metrics
// is looked up on self, so a subclass override feeds the report.
py::str generate_report(py::object self, py::object save_path) {
    const bool to_file = wants_file(save_path);
    py::object m = self.attr("calculate_metrics")();
    auto field = [&](const char *name) { return m.attr(name); };
    // Balances come from the monitor itself, not from the metrics object.
    auto money = [&](const char *name) { return fmt(self.attr(name), ",.2f"); };
    auto pct = [&](const char *name) { return fmt(field(name), ".2%"); };
    auto two = [&](const char *name) { return fmt(field(name), ".2f"); };
    // The "d" spec accepts only integers, so the count and duration fields must hold ints; a float
    // there raises ValueError.
    auto plain = [&](const char *name) { return fmt(field(name), "d"); };
    std::string generated =
        py::str(local_now().attr("strftime")("%Y-%m-%d %H:%M:%S")).cast<std::string>();

    std::string t = "\nKorvane-AI Performance Report\n";
    t += "Generated: " + generated + "\n\n";
    t += "=== PERFORMANCE SUMMARY ===\n";
    t += "Initial Balance: $" + money("initial_balance") + "\n";
    t += "Current Balance: $" + money("current_balance") + "\n";
    t += "Total Return: " + pct("total_return") + "\n";
    t += "Annualized Return: " + pct("annualized_return") + "\n\n";
    t += "=== RISK METRICS ===\n";
    t += "Volatility: " + pct("volatility") + "\n";
    t += "Sharpe Ratio: " + two("sharpe_ratio") + "\n";
    t += "Sortino Ratio: " + two("sortino_ratio") + "\n";
    t += "Calmar Ratio: " + two("calmar_ratio") + "\n";
    t += "Maximum Drawdown: " + pct("max_drawdown") + "\n";
    t += "Maximum Drawdown Duration: " + plain("max_drawdown_duration") + " days\n";
    t += "Value at Risk (95%): " + pct("var_95") + "\n";
    t += "Conditional VaR (95%): " + pct("cvar_95") + "\n\n";
    t += "=== TRADING METRICS ===\n";
    t += "Total Trades: " + plain("total_trades") + "\n";
    t += "Winning Trades: " + plain("winning_trades") + "\n";
    t += "Losing Trades: " + plain("losing_trades") + "\n";
    t += "Win Rate: " + pct("win_rate") + "\n";
    t += "Average Win: $" + two("avg_win") + "\n";
    t += "Average Loss: $" + two("avg_loss") + "\n";
    t += "Profit Factor: " + two("profit_factor") + "\n";
    t += "Best Trade: $" + two("best_trade") + "\n";
    t += "Worst Trade: $" + two("worst_trade") + "\n";
    t += "Consecutive Wins: " + plain("consecutive_wins") + "\n";
    t += "Consecutive Losses: " + plain("consecutive_losses") + "\n";
    t += "Recovery Factor: " + two("recovery_factor") + "\n";
    t += "Risk-Reward Ratio: " + two("risk_reward_ratio") + "\n\n";
    t += "=== PERFORMANCE ASSESSMENT ===\n";
    py::object sharpe = field("sharpe_ratio");
    // Bounds are strict: a Sharpe of 1.2 is EXCELLENT, exactly 1.0 or 0.7 is GOOD, and 0.5 or NaN
    // needs improvement.
    if (above(sharpe, 1.0)) t += "Sharpe Ratio: EXCELLENT (>1.0)\n";
    else if (above(sharpe, 0.5)) t += "Sharpe Ratio: GOOD (0.5-1.0)\n";
    else t += "Sharpe Ratio: NEEDS IMPROVEMENT (<0.5)\n";
    // max_drawdown is a negative fraction: -0.15 rates GOOD, while -0.2 and -0.25 need
    // improvement.
    t += above(field("max_drawdown"), -0.2) ? "Risk Management: GOOD (Max DD < 20%)\n"
                                            : "Risk Management: NEEDS IMPROVEMENT (Max DD > 20%)\n";
    // A win rate of exactly 0.5 falls on the needs-improvement side.
    t += above(field("win_rate"), 0.5) ? "Win Rate: GOOD (>50%)\n" : "Win Rate: NEEDS IMPROVEMENT (<50%)\n";

    py::str text(t);
    // The file is written only after the whole text is built; a write error propagates and no text
    // is returned.
    if (to_file) replace_file(save_path, t);
    return text;
}

}  // namespace tracker
