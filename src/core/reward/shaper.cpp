/*
 * Keeps a reward shaper's state: an equity history bounded by trim_history, its running peak
 * max_equity, and Welford reward statistics. drawdown and realized_volatility read the history,
 * normalize updates stats and returns a clipped z-score, raw weights six components, and reset
 * clears history, peak and stats but keeps weights and settings.
 */
#include "reward/shaper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::core::reward {

void Shaper::update_equity(double equity) {
    equity_.push_back(equity);
    if (equity > max_equity) max_equity = equity;  // NaN never raises the peak
    trim_history(equity_);
}

double Shaper::drawdown() const {
    // A zero peak, including the initial one, gives 0 rather than dividing by zero.
    if (equity_.empty() || max_equity == 0.0) return 0.0;
    double ratio = (max_equity - equity_.back()) / max_equity;
    return ratio > 0.0 ? ratio : 0.0;
}

double Shaper::realized_volatility() const {
    const std::size_t n = equity_.size();
    if (n < 2) return 0.0;
    const std::int64_t count = static_cast<std::int64_t>(n - 1);
    // Python slice returns[-window:] once there are at least `window` returns.
    std::int64_t start = 0;
    // With window 20 and 30 returns, start = 10, so only the newest 20 returns are used.
    if (count >= volatility_window) {
        std::int64_t s = -volatility_window;
        if (s < 0) s += count;
        start = std::clamp<std::int64_t>(s, 0, count);
    }
    const std::size_t k = static_cast<std::size_t>(count - start);
    if (k == 0) return std::numeric_limits<double>::quiet_NaN();  // np.std of nothing
    // Returns are recomputed in the second pass rather than stored: the history
    // may have been replaced from Python with more than kHistoryLimit entries.
    const auto ret = [&](std::size_t j) {
        const std::size_t i = static_cast<std::size_t>(start) + j;
        return (equity_[i + 1] - equity_[i]) / equity_[i];
    };
    double sum = 0.0;
    for (std::size_t j = 0; j < k; ++j) sum += ret(j);
    const double mean = sum / static_cast<double>(k);
    double ss = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        const double d = ret(j) - mean;
        ss += d * d;
    }
    return std::sqrt(ss / static_cast<double>(k));
}

double Shaper::normalize(double reward) {
    if (std::isnan(reward) || std::isinf(reward)) return 0.0;
    stats.count += 1;
    const double n = static_cast<double>(stats.count);
    const double delta = reward - stats.mean;
    stats.mean += delta / n;
    if (stats.count > 1) {
        const double delta2 = reward - stats.mean;
        // This is a sample-variance recurrence. At count 2 the factor n - 2 is zero, so the
        // initial std of 1.0 drops out: rewards 1 then 3 give mean 2, std sqrt(2) and z = 0.707.
        stats.std = std::sqrt((stats.std * stats.std * (n - 2.0) + delta * delta2) / (n - 1.0));
    }
    if (stats.std > 1e-8) return std::clamp((reward - stats.mean) / stats.std, -3.0, 3.0);
    return 0.0;
}

double Shaper::raw(const double c[6]) const {
    double r = weights.pnl * c[0];
    r += weights.close_rule * c[1];
    r -= weights.risk_penalty * c[2];
    r -= weights.cost * c[3];
    r -= weights.drawdown_penalty * c[4];
    r -= weights.volatility_penalty * c[5];
    return r;
}

void Shaper::reset() {
    equity_.clear();
    max_equity = 0.0;
    stats = RewardStats{};
}

}  // namespace korvane::core::reward
