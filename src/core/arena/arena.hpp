// Episode state and arithmetic of the trading environment: positions, sizing,
// limits, impact, exits, equity and drawdown, reward, termination and the
// observation vector.  Plain C++; the binding wraps it as a gymnasium.Env.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::core::arena {

// Raised where the environment divides by a zero initial balance, peak equity
// or leverage (the binding turns it into ZeroDivisionError).
struct ZeroDivision : std::domain_error {
    ZeroDivision() : std::domain_error("float division by zero") {}
};
// A bar column the operation needs is absent from the frame (KeyError).
struct MissingColumn : std::out_of_range {
    explicit MissingColumn(const char *col) : std::out_of_range(col) {}
};
// A row position outside the frame (IndexError), as a positional row lookup gives.
struct RowOutOfRange : std::out_of_range {
    RowOutOfRange() : std::out_of_range("single positional indexer is out-of-bounds") {}
};
// A setting holds a value that is not a number (TypeError).
struct BadSetting : std::invalid_argument {
    explicit BadSetting(const char *key) : std::invalid_argument(key) {}
};
// A setting holds an int beyond the float range where arithmetic needs it as a float (OverflowError).
struct SettingTooLarge : std::overflow_error {
    explicit SettingTooLarge(const char *key) : std::overflow_error(key) {}
};

enum class Sizing { Fixed, Kelly, RiskBased };

enum Key : int {
    kMaxEpisodeSteps, kMaxPositions, kCommissionRate, kSlippage, kStopLoss, kTakeProfit, kLeverage,
    kMarginRequirement, kMaxDrawdown, kMaxCorrelation, kRiskPerTrade, kImpactFactor, kNumKeys
};
inline constexpr int kInitialBalanceBit = kNumKeys;  // invalid bit of the starting balance
constexpr uint32_t kb(int key) { return 1u << key; }
inline constexpr uint32_t kBalanceBit = kb(kInitialBalanceBit);  // balance and equity derive from it
const char *key_name(int key);

struct Settings {
    double v[kNumKeys] = {1000, 10, 0.001, 0.0005, 0.02, 0.05, 1.0, 0.1, 0.2, 0.7, 0.01, 0.0001};
    uint32_t invalid = 0;    // bit per Key holding a non-number
    uint32_t too_large = 0;  // bit per Key holding an int beyond the float range, kept as its infinity
    Sizing sizing = Sizing::Fixed;
    bool market_impact = false;
    int64_t state_dim = 545;  // never negative: the binding refuses other values
    double operator[](int k) const { return v[k]; }
    void set(int k, double x, bool ok, bool huge = false) {
        v[k] = x;
        mark(k, ok, huge);
    }
    void mark(int k, bool ok, bool huge) {
        invalid = ok ? (invalid & ~(1u << k)) : (invalid | (1u << k));
        too_large = huge ? (too_large | (1u << k)) : (too_large & ~(1u << k));
    }
    // Throws for the first key among `used` (bits as in `invalid`) that is not a number
    // (BadSetting) or too large for a float (SettingTooLarge): an operation checks only
    // the settings it reads, where it reads them.
    void check(uint32_t used = ~0u) const {
        if ((invalid | too_large) & used) fail(used);
    }
    // For a setting only compared with a count: an int beyond the float range compares
    // as its infinity does, so only a non-number fails.
    void check_compared(uint32_t used) const {
        if (invalid & used) fail(invalid & used);
    }
    [[noreturn]] void fail(uint32_t used) const;
};

// Smallest factor market impact or slippage may scale a price by: the price
// stays positive however large the impact or slippage fraction.
inline constexpr double kMinPriceFactor = 0.01;

struct Position {
    uint64_t uid = 0;
    std::string side;
    bool is_long = false;
    double size = 0, entry_price = 0, current_price = 0, unrealized_pnl = 0;
    double stop_loss = 0, take_profit = 0, trailing_stop = 0;
    bool has_trailing = false;
    double max_profit = 0, max_loss = 0;
    int64_t entry_ticks = 0;
    bool entry_known = false;  // entry time in the environment's clock units
};

// compensated_sum (CPython's sum()) of one field over the positions, in list order, without a copy.
inline double sum_of(const std::vector<Position> &ps, double Position::*field) {
    double sum = 0.0, c = 0.0;
    for (const auto &p : ps) {
        double x = p.*field, t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) c += (sum - t) + x;
        else c += (x - t) + sum;
        sum = t;
    }
    return std::isfinite(sum) ? sum + c : sum;
}

struct Trade {
    uint64_t pos_uid;
    std::string side;
    bool is_long;
    double entry_price, exit_price, size, pnl, commission;
    int64_t entry_ticks, exit_ticks;
    bool entry_known;
    uint32_t clock_id;
};

// Column views of the bar frame: cols[j] points at the contiguous float64
// values of frame column j (null when not taken).  `rows` is the frame's own
// length; `avail` the rows every taken column really holds, which bounds every
// read (a frame may report a length its columns do not have).
struct Market {
    bool present = false;
    int64_t rows = 0, avail = 0;
    std::vector<const double *> cols;
    int bar_col[5] = {-1, -1, -1, -1, -1};  // open, high, low, close, volume
    std::vector<int> further;               // frame columns entering the vector
    const int64_t *time_ns = nullptr;       // DatetimeIndex values, else bars
    int64_t time_len = 0;
    uint32_t clock_id = 0;
    double at(int64_t row, int col) const { return cols[col][row]; }  // row from row()
    double bar(int64_t row, int which) const;  // throws MissingColumn
    // Row of position t counted as a positional lookup counts it (negative from the end).
    int64_t row(int64_t t) const {
        if (t < 0) t += rows;
        if (t < 0 || t >= rows || t >= avail) throw RowOutOfRange();
        return t;
    }
};

struct OpenResult {
    enum Status { Refused, NoMargin, Opened } status = Refused;
    double margin_required = 0, balance = 0, size = 0, entry_price = 0, commission = 0;
};

// What opening and closing did, for the binding's log lines.
struct Event {
    enum Kind { Opened, NoMargin, Closed } kind;
    std::string side;
    double a, b, c;  // Opened: size, entry, commission; NoMargin: margin, balance; Closed: pnl
};

struct StepResult {
    double reward;
    bool terminated, truncated;
};

class Env {
   public:
    Settings s;
    Market m;
    int64_t current_step = 0, episode_step = 0;
    double balance = 10000, initial_balance = 10000, equity = 10000, max_equity = 10000;
    double episode_pnl = 0, max_drawdown_episode = 0, total_pnl = 0, max_drawdown_total = 0;
    int64_t episode_trades = 0, total_trades = 0, winning_trades = 0, losing_trades = 0;
    double winning_pnl = 0, losing_pnl = 0;  // sums over closed winning / losing trades
    std::vector<Position> positions;
    std::vector<double> rewards;
    double reward_sum = 0, reward_comp = 0;  // running Neumaier sum of `rewards`
    void push_reward(double r);
    void recount_rewards();
    std::deque<Trade> trades;  // every closed position of the environment's life (never moved when it grows)
    size_t episode_first_trade = 0;
    uint64_t next_uid = 1;
    std::vector<Event> events;  // drained by the binding after each operation
    // Positions as they were when closed (their last marking), kept for the
    // binding's Python records while `track_closed` is set.
    bool track_closed = false;
    std::vector<Position> closed_now;

    void reset();
    // Clock of the simulation: bar timestamps (ns) with a time index, else bars.
    bool ns_clock() const { return m.present && m.time_ns != nullptr && m.time_len > 0; }
    int64_t clock_at(int64_t step) const;
    int64_t clock_now() const { return clock_at(current_step); }
    double ticks_per_second() const { return ns_clock() ? 1e9 : 1.0; }

    // Opening
    bool count_allows() const;
    bool check_risk_limits(const std::string &side) const;
    double position_size(double price) const;
    double apply_market_impact(double price, double size, const std::string &side) const;
    OpenResult open_after_checks(const std::string &side, double price, double size, bool impact = true);
    OpenResult open_position(const std::string &side, double price);

    // Revaluation and exits
    static bool should_close(const Position &p, const Settings &s);
    void mark(Position &p, double price) const;
    size_t close_positions(double price);  // number closed
    bool has_price() const { return m.present && current_step < m.rows; }
    double current_close() const { return m.bar(m.row(current_step), 3); }
    void update_positions();
    void update_equity();
    double unrealized_total() const;

    // Reward, termination, reports
    double drawdown() const;
    double reward() const;
    bool terminated() const;
    double reward_mean() const;
    double total_return() const;
    double win_rate_lifetime() const;

    // Observation
    void position_features(double out[6]) const;
    void account_features(double out[6]) const;
    void risk_features(double out[4]) const;
    void market_features(double out[3]) const;
    void state(float *out, int64_t dim) const;  // dim floats

    void execute_action(int64_t action);
    StepResult step(int64_t action);  // everything but the observation
};

}  // namespace korvane::core::arena
