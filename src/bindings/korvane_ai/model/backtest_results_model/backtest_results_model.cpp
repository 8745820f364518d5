// korvane_ai.model.backtest_results_model: BacktestResultsModel, results summary of a backtest session (table backtest_results).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

// Module init: detail_record receives the class name, the table backtest_results, the summary
// columns in this order and the docstring; every column the model should carry must appear in this
// list.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Results summary of a backtest session.";
    korvane::records::detail_record(m, "BacktestResultsModel", "backtest_results", {"session_id", "total_return", "annualized_return", "sharpe_ratio", "sortino_ratio", "max_drawdown", "volatility", "win_rate", "profit_factor", "total_trades", "winning_trades", "losing_trades", "final_balance", "metrics"}, "Results summary of a backtest session");
}
