// korvane_ai.model.replay_records: BacktestModel, the backtest session record.
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace rec = korvane::records;

namespace {

// Handle to the BacktestModel class, assigned once at the end of module initialisation.
py::handle backtest_cls;

// Calls the instance's own get_trades (named in the session spec below); a None result becomes an
// empty list, so counts and sums on a session without trades come out as 0.
py::list trades_of(py::object self) {
    py::object rows = self.attr("get_trades")();
    return rows.is_none() ? py::list() : py::list(rows);
}

// A trade's P&L: its pnl entry, 0 when the row has none (or holds null).
py::object pnl_of(py::handle row) {
    // The row must offer a dict-style get; a missing pnl key and a stored null both give None,
    // which becomes 0 here.
    py::object v = py::reinterpret_borrow<py::object>(row).attr("get")("pnl");
    return v.is_none() ? py::object(py::int_(0)) : v;
}

// A positive sign counts trades with P&L strictly above zero, any other sign those strictly below;
// zero-P&L trades fall in neither, e.g. pnls [5, 0, -3] give 1 winner, 1 loser and 3 trades in
// all.
size_t count_trades(py::object self, int sign) {
    size_t n = 0;
    for (auto row : trades_of(self)) {
        py::object p = pnl_of(row);
        // The comparisons go through Python operators, so int, float or Decimal P&L values all
        // compare with 0.
        if (sign > 0 ? py::bool_(p > py::int_(0)).cast<bool>() : py::bool_(p < py::int_(0)).cast<bool>()) ++n;
    }
    return n;
}

// The sum starts from int 0 and adds with Python's +, so the result takes the type of the P&L
// values; no trades gives 0.
py::object total_pnl(py::object self) {
    py::object sum = py::int_(0);
    for (auto row : trades_of(self)) sum = (sum + pnl_of(row));
    return sum;
}

// A None or falsy initial_balance, such as 0, falls back to 10000.0, so any other value returned
// here is nonzero and the return percentage never divides by zero.
py::object balance_base(py::object self) {
    py::object ib = self.attr("initial_balance");
    if (ib.is_none() || !py::bool_(ib)) return py::float_(10000.0);
    return ib;
}

}  // namespace

// Every class attribute and method is put into ns first; the class is only created from ns at the
// very end.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Backtest session record.";
    // The records base class is exported as BaseModel and is the single base of the new class.
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Backtest session model";
    ns["table_name"] = "backtest_sessions";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = korvane::records::str_list({
        "model_id", "name", "status", "config", "start_date", "end_date", "initial_balance", "commission_per_trade",
        "slippage", "start_time", "end_time", "duration_seconds", "created_by", "strategy_config", "error_message"});
    ns["_uuid_fields"] = py::make_tuple("id", "model_id", "created_by");  // given as text, they become UUIDs
    // Class method: selects sessions lying wholly inside the range (start on or after start_date,
    // end on or before end_date), newest created first, each built as an instance of cls.
    ns["get_sessions_by_date_range"] = rec::class_method(
        m, "get_sessions_by_date_range", "cls, start_date, end_date", "cls, start_date, end_date",
        py::cpp_function([](py::object cls, py::object start, py::object end) {
            // Only the table name is pasted into the SQL text; both dates go to raw_query as
            // parameters for the %s placeholders.
            std::string sql = "\n        SELECT * FROM " + py::str(cls.attr("table_name")).cast<std::string>() +
                              "\n        WHERE start_date >= %s AND end_date <= %s"
                              "\n        ORDER BY created_at DESC\n        ";
            py::object rows = cls.attr("raw_query")(sql, py::make_tuple(start, end));
            py::list out;
            for (auto row : rows) {
                // Each row is spread as keyword arguments into cls, so it must be a dict; any
                // other type raises TypeError naming that type.
                if (!PyDict_Check(row.ptr()))
                    throw py::type_error(std::string("get_sessions_by_date_range: expected a row as dict, got ") +
                                         Py_TYPE(row.ptr())->tp_name);
                out.append(cls(**py::reinterpret_borrow<py::dict>(row)));
            }
            return out;
        }),
        "Get backtest sessions within a date range");
    // The get_trades accessor declared in this spec is the one trades_of calls, so every trade
    // figure below depends on it.
    rec::add_session_ops(m, ns, rec::SessionSpec{
        "backtest", "start_backtest", "complete_backtest", "fail_backtest", "Start the backtest session",
        "Mark backtest as completed", "Mark backtest as failed (the error text is kept in error_message)", 1800.0,
        "Get backtest progress percentage (estimated)", "Check if backtest is currently running",
        "Check if backtest is completed", "Check if backtest failed", "Get all active backtest sessions",
        "Get all completed backtest sessions", "Get all failed backtest sessions",
        "Get backtest sessions for a specific model",
        {{"get_trades", "backtest_trades_model", "BacktestTradesModel", "Get all trades for this backtest session"},
         {"get_portfolio_snapshots", "backtest_portfolio_model", "BacktestPortfolioModel",
          "Get portfolio snapshots for this backtest session"}},
        "BacktestModel"});
    rec::add_map_replacement(m, ns, "update_config", "config", "Update backtest configuration");
    rec::add_map_replacement(m, ns, "update_strategy_config", "strategy_config",
                             "Replace the strategy configuration and save");
    // Reads rows of backtest_results_model whose session_id equals this session's id, looked up
    // beside the instance's own class module, and reduces them with first_map.
    ns["get_results"] = rec::method(m, "get_results", "self", "self", py::cpp_function([](py::object self) {
        py::object rows = rec::detail_where(py::type::of(self).attr("__module__"), "backtest_results_model",
                                            "BacktestResultsModel", "session_id", self.attr("id"));
        return rec::first_map(rows, "get_results");
    }), "Get backtest results summary");
    ns["get_total_trades"] = rec::method(m, "get_total_trades", "self", "self", py::cpp_function([](py::object self) {
        return py::len(trades_of(self));
    }), "Get total number of trades");
    ns["get_winning_trades"] = rec::method(m, "get_winning_trades", "self", "self",
                                           py::cpp_function([](py::object self) { return count_trades(self, 1); }),
                                           "Get number of winning trades");
    ns["get_losing_trades"] = rec::method(m, "get_losing_trades", "self", "self",
                                          py::cpp_function([](py::object self) { return count_trades(self, -1); }),
                                          "Get number of losing trades");
    // Goes through the instance's own get_total_trades and get_winning_trades, so the trades are
    // fetched twice; e.g. 3 winners out of 4 trades give 75.0, and no trades give 0.0.
    ns["get_win_rate"] = rec::method(m, "get_win_rate", "self", "self", py::cpp_function([](py::object self) {
        const size_t total = self.attr("get_total_trades")().cast<size_t>();
        if (total == 0) return 0.0;
        return self.attr("get_winning_trades")().cast<double>() / static_cast<double>(total) * 100.0;
    }), "Calculate win rate percentage");
    ns["get_total_pnl"] = rec::method(m, "get_total_pnl", "self", "self", py::cpp_function(&total_pnl),
                                      "Calculate total P&L");
    // Starting balance, with its 10000.0 fallback, plus total P&L.
    ns["get_final_balance"] = rec::method(m, "get_final_balance", "self", "self", py::cpp_function([](py::object self) {
        return (balance_base(self) + self.attr("get_total_pnl")());
    }), "Get final portfolio balance");
    // (final − base) / base × 100; e.g. base 10000 and P&L 250 give final 10250 and a return of
    // 2.5.
    ns["get_return_percentage"] = rec::method(m, "get_return_percentage", "self", "self",
                                              py::cpp_function([](py::object self) {
        py::object base = balance_base(self);
        py::object gain = (self.attr("get_final_balance")() - base);
        return ((gain / base) * py::int_(100));
    }), "Calculate total return percentage");
    // Recomputes the same figures inline instead of calling the per-figure methods, so overrides
    // of those methods do not affect this dict.
    ns["get_performance_metrics"] = rec::method(m, "get_performance_metrics", "self", "self",
                                                py::cpp_function([](py::object self) {
        // One fetch of the trades for every figure; the results row as stored, JSON-ready.
        py::list trades = trades_of(self);
        size_t wins = 0, losses = 0;
        py::object pnl = py::int_(0);
        for (auto row : trades) {
            py::object p = pnl_of(row);
            if (py::bool_(p > py::int_(0)).cast<bool>()) ++wins;
            else if (py::bool_(p < py::int_(0)).cast<bool>()) ++losses;
            pnl = (pnl + p);
        }
        const size_t total = py::len(trades);
        py::object base = balance_base(self);
        py::object final_balance = (base + pnl);
        py::dict out;
        out["total_trades"] = total;
        out["winning_trades"] = wins;
        out["losing_trades"] = losses;
        // The ternary returns 0.0 for an empty session instead of dividing by zero.
        out["win_rate"] = total ? static_cast<double>(wins) / static_cast<double>(total) * 100.0 : 0.0;
        out["total_pnl"] = pnl;
        out["initial_balance"] = base;
        out["final_balance"] = final_balance;
        out["return_percentage"] = (((final_balance - base) / base) * py::int_(100));
        out["duration_seconds"] = self.attr("duration_seconds");
        // One further query, for the results row.
        out["results"] = self.attr("get_results")();
        return out;
    }), "Performance figures of the session: trade counts, win rate, P&L, balances and the results row");
    // The class is created only after ns is complete, with BaseModel as its sole base.
    backtest_cls = korvane::leak(korvane::new_class(m, "BacktestModel", py::make_tuple(base), ns));
}
