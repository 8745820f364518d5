// Reward shaping arithmetic: weighted components, a running mean/deviation of
// rewards (Welford, sample form), bounded equity history with drawdown and
// windowed realized volatility.  Plain C++; the binding adds logging and the
// Python-facing checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::core::reward {

inline constexpr std::size_t kHistoryLimit = 1000;  // trim when longer than this
inline constexpr std::size_t kHistoryKeep = 500;    // ... down to the newest 500

struct Weights {
    double pnl = 0.0, close_rule = 0.0, risk_penalty = 0.0, cost = 0.0, drawdown_penalty = 0.0,
           volatility_penalty = 0.0;
};

// Running statistics of the finite rewards seen so far.
struct RewardStats {
    double mean = 0.0;
    double std = 1.0;
    std::int64_t count = 0;
};

class Shaper {
public:
    Weights weights;
    double commission_rate = 0.0;
    double slippage = 0.0;
    std::int64_t volatility_window = 20;
    RewardStats stats;
    double max_equity = 0.0;

    void update_equity(double equity);
    double transaction_cost(double notional) const { return notional * commission_rate + notional * slippage; }
    double drawdown() const;
    double realized_volatility() const;
    // Updates the statistics for a finite reward and answers the clipped z-score.
    double normalize(double reward);
    // Weighted sum of the six components, left to right.
    double raw(const double c[6]) const;
    void reset();

    const std::vector<double> &equity_history() const { return equity_; }
    void set_equity_history(std::vector<double> h) { equity_ = std::move(h); }

private:
    std::vector<double> equity_;
};

// Bounded history rule shared with the position-count history: after an append
// that makes it longer than kHistoryLimit, keep the newest kHistoryKeep.
template <typename V>
void trim_history(V &v) {
    if (v.size() > kHistoryLimit) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(kHistoryKeep));
}

}  // namespace korvane::core::reward
