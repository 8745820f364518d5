/*
 * Runs one trading-simulation account: it resets episode state, opens positions after count,
 * drawdown and correlation checks, sizes them by Kelly, risk-based or fixed-fraction rules, marks
 * them to the current close and closes them on stop, target or trailing exit. Balance, equity,
 * max_equity, positions, trades and events are shared state that every step reads or updates.
 * Before reading a setting, a method passes that setting's key bits to s.check.
 */
#include "arena/arena.hpp"

#include <algorithm>
#include <cmath>


namespace korvane::core::arena {

namespace {
// Indexed by key number, so entry k names the setting whose bit is 1u << k; fail and key_name rely
// on this order.
const char *kKeyNames[kNumKeys + 1] = {"max_episode_steps", "max_positions", "commission_rate", "slippage",
                                   "stop_loss", "take_profit", "leverage", "margin_requirement",
                                   "max_drawdown", "max_correlation", "risk_per_trade", "impact_factor",
                                       "initial_balance"};
const char *kBarNames[5] = {"open", "high", "low", "close", "volume"};

// A zero divisor throws ZeroDivision instead of giving inf or NaN; drawdown divides by max_equity
// and margin divides by leverage through this.
double div(double a, double b) {
    if (b == 0.0) throw ZeroDivision();
    return a / b;
}

// price * factor, with the factor kept above kMinPriceFactor so that impact or
// slippage never takes a positive price to zero or below.
double scaled(double price, double factor) { return price * std::max(factor, kMinPriceFactor); }
}  // namespace

// key must lie in 0..kNumKeys, the range of kKeyNames.
const char *key_name(int key) { return kKeyNames[key]; }

// Keys are scanned in index order, and the first key that is both used and flagged wins; for one
// key, invalid is reported before too_large. When no used key is flagged, BadSetting is thrown
// with "?".
void Settings::fail(uint32_t used) const {
    for (int k = 0; k <= kNumKeys; ++k) {
        if (invalid & used & (1u << k)) throw BadSetting(kKeyNames[k]);
        if (too_large & used & (1u << k)) throw SettingTooLarge(kKeyNames[k]);
    }
    throw BadSetting("?");
}

// which indexes kBarNames (0 open to 4 volume); a negative column index means the data lacks that
// column, so the column is reported by name.
double Market::bar(int64_t row, int which) const {
    if (bar_col[which] < 0) throw MissingColumn(kBarNames[which]);
    return at(row, bar_col[which]);
}

// Only episode state is reset: total_trades, the win and loss tallies, max_drawdown_total and
// trades carry over, and episode_first_trade marks where this episode's trades start.
void Env::reset() {
    current_step = episode_step = 0;
    rewards.clear();
    reward_sum = reward_comp = 0;
    episode_pnl = 0.0;
    episode_trades = 0;
    max_drawdown_episode = 0.0;
    balance = initial_balance;
    equity = balance;
    max_equity = balance;
    positions.clear();
    closed_now.clear();
    episode_first_trade = trades.size();
}

int64_t Env::clock_at(int64_t step) const {
    // The step is clamped into the time array, so step -1 reads entry 0 and a step past the end
    // reads the last entry.
    if (ns_clock()) return m.time_ns[std::clamp<int64_t>(step, 0, m.time_len - 1)];
    return step;
}

// ---- opening ---------------------------------------------------------------

// Refusals are written as the limit comparisons themselves, so a NaN limit refuses nothing.
bool Env::count_allows() const {
    s.check_compared(kb(kMaxPositions));
    // With max_positions 3 and three open, 3 >= 3 refuses the open.
    return !(static_cast<double>(positions.size()) >= s[kMaxPositions]);
}

// Example: max_equity 1000 and equity 900 give dd 0.1, which is refused when above max_drawdown.
// With 3 of 4 positions long, the share is 0.75, and a new long is refused when max_correlation is
// 0.7. The share counts positions on the side asked for.
bool Env::check_risk_limits(const std::string &side) const {
    s.check(kb(kMaxDrawdown) | kBalanceBit);
    double dd = div(max_equity - equity, max_equity);
    if (dd > s[kMaxDrawdown]) return false;
    if (positions.empty()) return true;
    s.check(kb(kMaxCorrelation));
    size_t same = 0;
    for (const auto &p : positions) same += (p.side == side);
    return !(static_cast<double>(same) / static_cast<double>(positions.size()) > s[kMaxCorrelation]);
}

double Env::position_size(double price) const {
    s.check(kBalanceBit);
    switch (s.sizing) {
        case Sizing::Kelly: {
            // The std::max(1, ...) guards keep every average finite before the first closed trade.
            double win_rate = static_cast<double>(winning_trades) / static_cast<double>(std::max<int64_t>(1, total_trades));
            // averages of the closed winning and of the closed losing trades
            double avg_win = winning_pnl / static_cast<double>(std::max<int64_t>(1, winning_trades));
            double avg_loss = std::fabs(losing_pnl) / static_cast<double>(std::max<int64_t>(1, losing_trades));
            if (avg_loss > 0) {
                if (!(avg_win > 0)) return 0.0;  // no winning trade yet: no edge to bet on
                // Example: win_rate 0.6, avg_win 100, avg_loss 50 give k = (60 - 20) / 100 = 0.4,
                // which is capped to 0.25. A negative k becomes 0, and open_after_checks refuses
                // that size.
                double k = (win_rate * avg_win - (1 - win_rate) * avg_loss) / avg_win;
                k = std::max(std::min(k, 0.25), 0.0);
                return balance * k;
            }
            // With no losing trade yet, avg_loss is 0 and a fixed tenth of the balance is used.
            return balance * 0.1;
        }
        case Sizing::RiskBased: {
            s.check(kb(kRiskPerTrade) | kb(kStopLoss));
            // Example: balance 10000, risk 0.02, price 50 and stop 0.04 give 200 / 2 = 100 units.
            double risk_amount = balance * s[kRiskPerTrade];
            double stop_distance = price * s[kStopLoss];
            if (stop_distance > 0) return risk_amount / stop_distance;
            return balance * 0.1;
        }
        default:
            return balance * 0.1;
    }
}

double Env::apply_market_impact(double price, double size, const std::string &side) const {
    s.check(kb(kImpactFactor));
    // Impact grows with size: size 100 and factor 0.001 give 0.1, so a long pays price * 1.1 and a
    // short price * 0.9.
    double impact = size * s[kImpactFactor];
    return side == "long" ? scaled(price, 1 + impact) : scaled(price, 1 - impact);
}

OpenResult Env::open_after_checks(const std::string &side, double price, double size, bool impact) {
    OpenResult r;
    // A zero, negative or NaN-free nonpositive size returns a default OpenResult with no event
    // recorded.
    if (size <= 0) return r;
    bool is_long = side == "long";
    if (impact && s.market_impact) price = apply_market_impact(price, size, side);
    s.check(kb(kSlippage) | kb(kMarginRequirement) | kb(kLeverage));
    double entry = is_long ? scaled(price, 1 + s[kSlippage]) : scaled(price, 1 - s[kSlippage]);
    // Example: size 1000, margin requirement 0.5 and leverage 2 need 250 of balance; a refusal
    // charges no commission.
    double margin = div(size * s[kMarginRequirement], s[kLeverage]);
    if (margin > balance) {
        r.status = OpenResult::NoMargin;
        r.margin_required = margin;
        r.balance = balance;
        events.push_back({Event::NoMargin, side, margin, balance, 0});
        return r;
    }
    s.check(kb(kStopLoss) | kb(kTakeProfit) | kb(kCommissionRate));
    Position p;
    p.uid = next_uid++;
    p.side = side;
    p.is_long = is_long;
    p.size = size;
    p.entry_price = entry;
    p.current_price = price;
    p.entry_ticks = clock_now();
    p.entry_known = true;
    // These stored prices are not what should_close tests; it recomputes ratios from entry_price.
    p.stop_loss = is_long ? entry * (1 - s[kStopLoss]) : entry * (1 + s[kStopLoss]);
    p.take_profit = is_long ? entry * (1 + s[kTakeProfit]) : entry * (1 - s[kTakeProfit]);
    positions.push_back(std::move(p));
    // Commission is charged at opening and again at closing in close_positions.
    double commission = size * s[kCommissionRate];
    balance -= commission;
    equity = balance + unrealized_total();
    r.status = OpenResult::Opened;
    r.size = size;
    r.entry_price = entry;
    r.commission = commission;
    events.push_back({Event::Opened, side, size, entry, commission});
    return r;
}

OpenResult Env::open_position(const std::string &side, double price) {
    if (!count_allows()) return {};
    if (!check_risk_limits(side)) return {};
    return open_after_checks(side, price, position_size(price));
}

// ---- revaluation, exits, equity ----------------------------------------------

bool Env::should_close(const Position &p, const Settings &s) {
    // Example: a long entered at 100 and now at 95 has loss ratio 0.05, which closes at a
    // stop_loss of 0.05.
    s.check(kb(kStopLoss) | kb(kTakeProfit));
    double loss_ratio = 0.0, profit_ratio = 0.0;  // a zero entry price moves nothing
    if (p.entry_price != 0.0) {
        double up = (p.current_price - p.entry_price) / p.entry_price;
        double down = (p.entry_price - p.current_price) / p.entry_price;
        loss_ratio = p.is_long ? down : up;
        profit_ratio = p.is_long ? up : down;
    }
    if (loss_ratio >= s[kStopLoss]) return true;
    if (profit_ratio >= s[kTakeProfit]) return true;
    if (!p.has_trailing) return false;
    // best_move is the best profit per unit. For a long entered at 100 with max_profit 50 on size
    // 5 and trailing_stop 3, it closes at 107 or below.
    double best_move = p.size != 0.0 ? p.max_profit / p.size : 0.0;
    if (p.is_long) return p.current_price <= p.entry_price + best_move - p.trailing_stop;
    return p.current_price >= p.entry_price - best_move + p.trailing_stop;
}

void Env::mark(Position &p, double price) const {
    p.current_price = price;
    p.unrealized_pnl = p.is_long ? (price - p.entry_price) * p.size : (p.entry_price - price) * p.size;
    // The running extremes feed the trailing-stop test in should_close.
    if (p.unrealized_pnl > p.max_profit) p.max_profit = p.unrealized_pnl;
    if (p.unrealized_pnl < p.max_loss) p.max_loss = p.unrealized_pnl;
}

size_t Env::close_positions(double price) {
    size_t n = positions.size();
    if (n == 0) return 0;
    s.check(kb(kSlippage) | kb(kCommissionRate) | kBalanceBit);
    int64_t now = clock_now();
    // Positions are copied before the loop so that closed_now holds them as they were before
    // clearing.
    if (track_closed) closed_now.insert(closed_now.end(), positions.begin(), positions.end());
    for (const auto &p : positions) {
        double exit = p.is_long ? scaled(price, 1 - s[kSlippage]) : scaled(price, 1 + s[kSlippage]);
        double gross = p.is_long ? (exit - p.entry_price) * p.size : (p.entry_price - exit) * p.size;
        double commission = p.size * s[kCommissionRate];
        double pnl = gross - commission;
        balance += pnl;  // the realised result goes to the cash balance
        episode_pnl += pnl;
        ++episode_trades;
        ++total_trades;
        // A zero pnl counts as a losing trade.
        if (pnl > 0) {
            ++winning_trades;
            winning_pnl += pnl;
        } else {
            ++losing_trades;
            losing_pnl += pnl;
        }
        total_pnl += pnl;
        events.push_back({Event::Closed, p.side, pnl, 0, 0});
        trades.push_back(Trade{p.uid, p.side, p.is_long, p.entry_price, exit, p.size, pnl, commission, p.entry_ticks, now,
                               p.entry_known, m.clock_id});
    }
    positions.clear();
    // No positions remain, so unrealized profit is zero.
    equity = balance;
    return n;
}

void Env::update_positions() {
    if (!has_price()) return;
    double price = current_close();
    for (auto &p : positions) {
        mark(p, price);
        // The first position to reach an exit closes every position at this price, and positions
        // after it are not marked in this pass.
        if (should_close(p, s)) {
            close_positions(price);
            return;
        }
    }
}

double Env::unrealized_total() const {
    if (positions.empty()) return 0.0;
    // Adding 0.0 turns a -0.0 into +0.0.
    if (positions.size() == 1) return 0.0 + positions[0].unrealized_pnl;
    return sum_of(positions, &Position::unrealized_pnl);
}

void Env::update_equity() {
    s.check(kBalanceBit);
    equity = balance + unrealized_total();
    // max_equity is raised before dd is computed, so dd is never negative; a zero max_equity
    // throws ZeroDivision.
    if (equity > max_equity) max_equity = equity;
    double dd = div(max_equity - equity, max_equity);
    if (dd > max_drawdown_episode) max_drawdown_episode = dd;
    if (dd > max_drawdown_total) max_drawdown_total = dd;
}

}  // namespace korvane::core::arena
