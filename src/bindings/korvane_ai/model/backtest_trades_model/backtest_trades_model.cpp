// korvane_ai.model.backtest_trades_model: BacktestTradesModel, trades of a backtest session (table backtest_trades).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

// Module init: one detail_record call with the class name, the table backtest_trades, the trade
// columns and the docstring; each trade row links to its session by session_id.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Trades of a backtest session.";
    korvane::records::detail_record(m, "BacktestTradesModel", "backtest_trades", {"session_id", "symbol", "side", "quantity", "entry_price", "exit_price", "entry_time", "exit_time", "pnl", "pnl_percentage", "commission", "slippage", "status", "metadata"}, "Trades of a backtest session");
}
