// korvane_ai.model.backtest_portfolio_model: BacktestPortfolioModel, portfolio snapshots of a backtest session (table backtest_portfolio).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

// Module init: one detail_record call passes the class name, the table name, the declared column
// names and the class docstring; each snapshot row names its backtest session through session_id.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Portfolio snapshots of a backtest session.";
    korvane::records::detail_record(m, "BacktestPortfolioModel", "backtest_portfolio", {"session_id", "timestamp", "balance", "equity", "cash", "positions_value", "unrealized_pnl", "realized_pnl", "drawdown", "positions"}, "Portfolio snapshots of a backtest session");
}
