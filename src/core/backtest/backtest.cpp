#include "backtest/backtest.hpp"

#include <cmath>

namespace korvane::core::backtest {

namespace {

struct Book {
    double cash;
    double qty = 0.0;  // signed units
    Trade open;
};

int sign_of(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

void close_position(Book &b, double price, std::size_t t, const Costs &c, std::vector<Trade> &out, bool at_end) {
    const int side = sign_of(b.qty);
    const double fill = price * (1.0 - side * c.slippage);
    const double units = std::fabs(b.qty);
    const double fee = units * fill * c.commission;
    b.cash += b.qty * fill - fee;
    Trade tr = b.open;
    tr.exit_index = t;
    tr.exit_price = fill;
    tr.commission += fee;
    tr.pnl = side * units * (fill - tr.entry_price) - tr.commission;
    tr.closed_at_end = at_end;
    out.push_back(tr);
    b.qty = 0.0;
}

void open_position(Book &b, int side, double price, std::size_t t, const Costs &c) {
    const double equity = b.cash;  // flat when opening
    if (!(equity > 0.0)) return;
    const double fill = price * (1.0 + side * c.slippage);
    const double units = c.fraction * equity / (fill * (1.0 + c.commission));
    if (!(units > 0.0) || !std::isfinite(units)) return;
    const double fee = units * fill * c.commission;
    b.qty = side * units;
    b.cash -= b.qty * fill + fee;
    b.open = Trade{};
    b.open.entry_index = t;
    b.open.side = side;
    b.open.quantity = units;
    b.open.entry_price = fill;
    b.open.commission = fee;
    b.open.entry_notional = units * fill;
}

}  // namespace

Result run(std::span<const double> close, std::span<const double> target, double initial_capital, const Costs &costs) {
    Result r;
    const std::size_t n = close.size();
    r.equity.resize(n);
    Book b{initial_capital};
    double last_price = std::nan("");
    std::size_t last_t = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const double price = close[t];
        const bool valid = std::isfinite(price) && price > 0.0;
        if (valid) {
            last_price = price;
            last_t = t;
            const double want = t < target.size() ? target[t] : std::nan("");
            if (!std::isnan(want)) {
                const int side = sign_of(want);
                if (side != sign_of(b.qty)) {
                    if (b.qty != 0.0) close_position(b, price, t, costs, r.trades, false);
                    if (side != 0) open_position(b, side, price, t, costs);
                }
            }
        }
        // a bar without a usable price keeps the last mark
        r.equity[t] = std::isnan(last_price) ? b.cash : b.cash + b.qty * last_price;
    }
    if (b.qty != 0.0 && !std::isnan(last_price)) {
        close_position(b, last_price, last_t, costs, r.trades, true);
        for (std::size_t t = last_t; t < n; ++t) r.equity[t] = b.cash;
    }
    r.final_capital = n ? r.equity[n - 1] : initial_capital;
    return r;
}

Figures figures(const Result &r, double initial_capital, double periods_per_year) {
    Figures f;
    f.total_return = initial_capital != 0.0 ? r.final_capital / initial_capital - 1.0 : 0.0;
    // per-bar returns of [initial, equity...]: one pass, sums shifted by the
    // first return to keep the variance stable; the drawdown divides only at a new low
    double prev = initial_capital, peak = initial_capital, sum = 0.0, sumsq = 0.0, shift = 0.0;
    double worst = 0.0;  // peak * max_drawdown, in money, for the current peak
    std::size_t k = 0;
    for (double e : r.equity) {
        if (prev != 0.0) {
            const double ret = e / prev - 1.0;
            if (k == 0) shift = ret;
            const double x = ret - shift;
            sum += x;
            sumsq += x * x;
            ++k;
        }
        prev = e;
        if (e > peak) {
            peak = e;
            worst = f.max_drawdown * peak;
        } else if (peak - e > worst && peak > 0.0) {
            f.max_drawdown = (peak - e) / peak;
            worst = peak - e;
        }
    }
    if (k > 1) {
        const double kk = static_cast<double>(k);
        const double var = (sumsq - sum * sum / kk) / (kk - 1.0);
        const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
        const double mean = shift + sum / kk;
        if (sd > 0.0 && std::isfinite(sd)) f.sharpe_ratio = mean / sd * std::sqrt(periods_per_year);
    }
    if (!r.trades.empty()) {
        std::size_t wins = 0;
        for (const Trade &t : r.trades) wins += t.pnl > 0.0;
        f.win_rate = static_cast<double>(wins) / static_cast<double>(r.trades.size());
    }
    return f;
}

}  // namespace korvane::core::backtest
