// Reward, termination, reports and the observation vector.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arena/arena.hpp"

namespace korvane::core::arena {

namespace {
// Every division by a value that can be zero goes through here, so a zero initial balance or peak
// equity throws ZeroDivision instead of yielding inf or NaN.
double div(double a, double b) {
    if (b == 0.0) throw ZeroDivision();
    return a / b;
}
}  // namespace

// Fraction of peak equity lost: peak 12000 and equity 9000 give 0.25.
double Env::drawdown() const { return div(max_equity - equity, max_equity); }

// Base reward is episode PnL plus open unrealized PnL over the initial balance, then fixed shaping
// terms. With defaults (10 positions, drawdown limit 0.2) and 500 of PnL on 10000: 0.05, minus
// 0.001 with 9 open positions (over 8), minus 0.005 at drawdown 0.17 (over 0.16).
double Env::reward() const {
    // Only the settings this method reads are checked, before any arithmetic on them.
    s.check(kb(kMaxPositions) | kb(kMaxDrawdown) | kBalanceBit);
    double total = episode_pnl;
    for (const auto &p : positions) total += p.unrealized_pnl;
    double r = div(total, initial_balance);
    double count = static_cast<double>(positions.size());
    if (count > s[kMaxPositions] * 0.8) r -= 0.001;
    if (balance < initial_balance * 0.5) r -= 0.01;
    double dd = drawdown();
    if (dd > s[kMaxDrawdown] * 0.8) r -= 0.005;
    // Bonus only when at most half the position slots are used and drawdown is under 30% of its
    // limit: with defaults, at most 5 positions and drawdown below 0.06.
    if (count <= s[kMaxPositions] * 0.5 && dd < s[kMaxDrawdown] * 0.3) r += 0.001;
    return r;
}

// Ends the episode when balance falls under 10% of the start, drawdown passes its limit, or the
// step has reached the frame's last row.
bool Env::terminated() const {
    s.check(kb(kMaxDrawdown) | kBalanceBit);
    if (balance < initial_balance * 0.1) return true;
    if (drawdown() > s[kMaxDrawdown]) return true;
    return m.present && current_step >= m.rows - 1;
}

// Same additions, in the same order, as a full compensated pass over the list.
void Env::push_reward(double x) {
    // Neumaier step: the compensation collects the low bits lost by each addition, and reward_mean
    // adds it only while the sum is finite, as sum_of does.
    rewards.push_back(x);
    double t = reward_sum + x;
    if (std::fabs(reward_sum) >= std::fabs(x)) reward_comp += (reward_sum - t) + x;
    else reward_comp += (x - t) + reward_sum;
    reward_sum = t;
}

// Rebuilds the running sum after `rewards` was changed; the swap empties `rewards` so push_reward
// refills it in the same order.
void Env::recount_rewards() {
    std::vector<double> v;
    v.swap(rewards);
    reward_sum = reward_comp = 0;
    for (double x : v) push_reward(x);
}

double Env::reward_mean() const {
    if (rewards.empty()) return 0.0;
    double total = std::isfinite(reward_sum) ? reward_sum + reward_comp : reward_sum;
    return total / static_cast<double>(rewards.size());
}

double Env::total_return() const {
    s.check(kBalanceBit);
    return div(equity - initial_balance, initial_balance);
}

double Env::win_rate_lifetime() const {
    return static_cast<double>(winning_trades) / static_cast<double>(std::max<int64_t>(1, total_trades));
}

void Env::position_features(double out[6]) const {
    size_t n = positions.size();
    double longs = 0, age = 0;
    if (n) {
        int64_t now = clock_now();
        double tps = ticks_per_second();
        for (const auto &p : positions) {
            longs += (p.side == "long");
            // Age is in seconds on a nanosecond clock and in bars otherwise; a position with
            // unknown entry adds no age but still counts in the divisor.
            if (p.entry_known) age += static_cast<double>(now - p.entry_ticks) / tps;
        }
    }
    double cnt = static_cast<double>(n);
    out[0] = cnt;
    out[1] = n ? sum_of(positions, &Position::size) : 0.0;
    out[2] = n ? sum_of(positions, &Position::unrealized_pnl) / cnt : 0.0;
    out[3] = longs;
    out[4] = cnt - longs;
    out[5] = n ? age / cnt : 0.0;
}

void Env::account_features(double out[6]) const {
    out[0] = balance;
    out[1] = equity;
    out[2] = total_return();
    out[3] = static_cast<double>(episode_trades);
    out[4] = reward_mean();
    out[5] = total_trades > 0 ? static_cast<double>(winning_trades) / static_cast<double>(total_trades) : 0.0;
}

void Env::risk_features(double out[4]) const {
    out[0] = drawdown();
    out[1] = max_drawdown_episode;
    out[2] = s[kRiskPerTrade];
    out[3] = 0.0;
    if (!positions.empty()) {
        double largest = positions[0].size;
        for (const auto &p : positions) largest = std::max(largest, p.size);
        double sum = sum_of(positions, &Position::size);
        // Concentration is the largest size over the total: sizes 2, 3 and 5 give 0.5; it stays 0
        // when the total is not positive.
        if (sum > 0) out[3] = largest / sum;
    }
}

void Env::market_features(double out[3]) const {
    out[0] = out[1] = out[2] = 0.0;
    int64_t t = current_step;
    // Step 0 has no previous bar, so all three features stay zero.
    if (!m.present || t <= 0) return;
    m.row(t);  // past the end: IndexError, as the row lookup gives
    if (m.bar_col[3] < 0) throw MissingColumn("close");
    const double *close = m.cols[m.bar_col[3]];  // rows t-20..t are in range: row(t) checked t
    double c = close[t], c1 = close[t - 1];
    out[0] = (c - c1) / c1;  // unguarded by design: a zero close gives inf / NaN
    double v = m.bar(t, 4), v1 = m.bar(t - 1, 4);
    out[1] = v1 > 0 ? (v - v1) / v1 : 0.0;
    // Volatility is the sample standard deviation of the 19 one-bar returns ending at bar t-1,
    // with NaN returns skipped; it needs close[t-20], hence t >= 20, and fewer than two returns
    // give NaN.
    if (t >= 20) {
        double ch[19];
        int n = 0;
        for (int64_t i = t - 19; i <= t - 1; ++i) {
            double x = close[i] / close[i - 1] - 1.0;
            if (!std::isnan(x)) ch[n++] = x;
        }
        if (n < 2) {
            out[2] = std::nan("");
        } else {
            double mean = 0;
            for (int i = 0; i < n; ++i) mean += ch[i];
            mean /= n;
            double sq = 0;
            for (int i = 0; i < n; ++i) sq += (ch[i] - mean) * (ch[i] - mean);
            out[2] = std::sqrt(sq / (n - 1));
        }
    }
}

// Layout: the five bar values, the further columns, then 19 features (6 position, 6 account, 4
// risk, 3 market), cut off at dim.
void Env::state(float *out, int64_t dim) const {
    if (dim <= 0) return;
    // Zeroed first so that without a current bar, or past the cut-off, the vector holds zeros.
    std::fill(out, out + dim, 0.0f);
    if (!m.present || current_step >= m.rows) return;
    int64_t t = m.row(current_step);
    int64_t k = 0;
    double bars[5];
    for (int j = 0; j < 5; ++j) bars[j] = m.bar(t, j);
    for (int j = 0; j < 5 && k < dim; ++j) out[k++] = static_cast<float>(bars[j]);
    for (int col : m.further) {
        if (k >= dim) break;
        out[k++] = static_cast<float>(m.at(t, col));
    }
    double g[19];
    position_features(g);
    account_features(g + 6);
    risk_features(g + 12);
    market_features(g + 16);
    for (int j = 0; j < 19 && k < dim; ++j) out[k++] = static_cast<float>(g[j]);
}

// Actions: 1 opens long, 2 opens short, 3 closes every position at the current close; any other
// value holds, and nothing happens without a current bar.
void Env::execute_action(int64_t action) {
    if (!has_price()) return;
    double price = current_close();
    switch (action) {
        case 1: open_position("long", price); break;
        case 2: open_position("short", price); break;
        case 3: close_positions(price); break;
        default: break;
    }
}

// The reward is taken on the state after the action and revaluation, before the step advances;
// termination then sees the new step, and with a limit of 1000 the 1000th step truncates.
StepResult Env::step(int64_t action) {
    execute_action(action);
    update_positions();
    update_equity();
    double r = reward();
    ++episode_step;
    ++current_step;
    push_reward(r);
    bool term = terminated();
    s.check_compared(kb(kMaxEpisodeSteps));
    bool trunc = static_cast<double>(episode_step) >= s[kMaxEpisodeSteps];
    return {r, term, trunc};
}

}  // namespace korvane::core::arena
