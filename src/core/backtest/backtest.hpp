// Bar-by-bar backtest of a target-position series over close prices.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvane::core::backtest {

struct Costs {
    double commission = 0.001;  // rate on traded notional, charged on entry and exit
    double slippage = 0.0001;   // fills move this fraction of the price against the trader
    double fraction = 1.0;      // share of equity committed when a position opens
};

struct Trade {
    std::size_t entry_index = 0;
    std::size_t exit_index = 0;
    int side = 0;               // +1 long, -1 short
    double quantity = 0.0;      // units held (positive)
    double entry_price = 0.0;   // fill prices, slippage included
    double exit_price = 0.0;
    double commission = 0.0;    // entry + exit
    double pnl = 0.0;           // net of both commissions
    double entry_notional = 0.0;
    bool closed_at_end = false;
};

struct Result {
    std::vector<double> equity;  // marked at each bar's close, after that bar's trades
    std::vector<Trade> trades;
    double final_capital = 0.0;
};

struct Figures {
    double total_return = 0.0;
    double sharpe_ratio = 0.0;
    double max_drawdown = 0.0;  // positive fraction of the running peak
    double win_rate = 0.0;
};

// target[t]: > 0 long, < 0 short, 0 flat, NaN keep the current position.
// Trades fill at the close of the bar whose target asks for them; a position
// still open after the last bar is closed at the last valid close.
Result run(std::span<const double> close, std::span<const double> target, double initial_capital, const Costs &costs);

// Figures over the curve [initial_capital, equity...]: per-bar returns,
// Sharpe = mean / sample std * sqrt(periods_per_year).
Figures figures(const Result &r, double initial_capital, double periods_per_year);

// run() and figures() in one pass over the bars, writing the curve into `equity`
// (close.size() values, e.g. a caller's array) and appending the round trips to
// `trades`; the same numbers as the two calls, bit for bit.
Figures run_into(std::span<const double> close, std::span<const double> target, double initial_capital,
                 const Costs &costs, double periods_per_year, std::span<double> equity, std::vector<Trade> &trades,
                 double &final_capital);

}  // namespace korvane::core::backtest
