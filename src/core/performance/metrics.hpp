// Performance figures of a recorded trading run: trade statistics, per-trade
// return statistics, the deepest drawdown and a benchmark comparison, each in
// one pass (or two, where a mean must come first) over plain arrays.
// A missing value is NaN and is skipped the way pandas skips it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvane::core::perf {

constexpr std::ptrdiff_t kNone = -1;

// Mean and population standard deviation (divisor n), two passes with
// compensated sums.  n == 0 gives NaN for both.
struct Moments {
    double mean = 0.0;
    double std = 0.0;
};
Moments moments(std::span<const double> x);

// Trade table figures over the pnl column (NaN: the trade has no pnl) and the
// duration column (NaN: no duration; an empty span: no trade carries one).
struct TradeStats {
    std::size_t total = 0, wins = 0, losses = 0;
    double avg_win = 0.0, avg_loss = 0.0;  // avg_loss is the absolute value of the losers' mean
    std::ptrdiff_t best = kNone, worst = kNone;  // rows of the largest / smallest pnl (first of equals)
    double avg_duration = 0.0;                   // 0.0 when no duration is present
    std::size_t win_run = 0, loss_run = 0;       // longest runs of pnl > 0 and of "not > 0"
};
TradeStats trade_stats(std::span<const double> pnl, std::span<const double> duration);

// Per-trade return figures; every field stays 0 with fewer than two returns.
struct ReturnStats {
    double volatility = 0.0;          // population std * sqrt(252)
    bool has_negative = false;
    double downside_deviation = 0.0;  // population std of the returns < 0, * sqrt(252)
    double var_95 = 0.0;              // 5th percentile, linear between closest ranks
    double cvar_95 = 0.0;             // mean of the returns <= var_95
};
ReturnStats return_stats(std::span<const double> returns);

// The p-th percentile (0..100) by linear interpolation between closest ranks,
// as numpy's default method computes it; `scratch` is reordered.
double percentile(std::vector<double> &scratch, double p);

// Deepest fall below the running peak of a balance series (NaN balances skipped).
struct Drawdown {
    double max_drawdown = 0.0;        // <= 0; 0 with fewer than two rows
    std::ptrdiff_t trough = kNone;    // row of the deepest drawdown
    std::ptrdiff_t peak = kNone;      // last row at the peak that the trough fell from
    std::ptrdiff_t recovery = kNone;  // first later row back at or above that peak
};
Drawdown max_drawdown(std::span<const double> balance);

// Longest winning and losing streaks (a NaN pnl is not a win).
void streaks(std::span<const double> pnl, std::size_t &win_run, std::size_t &loss_run);

// Strategy returns against benchmark returns paired by position.  Series of
// unequal length pair only when one of them holds a single value (it is then
// repeated, as numpy broadcasts); otherwise `paired` is false.
struct Benchmark {
    double strategy_total = 0.0, benchmark_total = 0.0;
    double strategy_vol = 0.0, benchmark_vol = 0.0;
    double excess_return = 0.0, tracking_error = 0.0;
    double cov_sum = 0.0, var_sum = 0.0;  // sums of co-deviations and squared benchmark deviations
};
bool broadcastable(std::size_t ns, std::size_t nb);

// The first pass of benchmark() over two series of one length: the compounded
// products and the sums of s, b and s - b.  Fed block by block, rows
// [0, kBlock), [kBlock, 2 kBlock), ... (only the last block may be shorter), so a
// caller can run it while it fills the rows; the figures are the same bits as
// benchmark() computes on its own.
class BenchmarkSums {
public:
    static constexpr std::size_t kBlock = 128;
    void block(const double *s, const double *b, std::size_t len);

private:
    friend Benchmark benchmark(std::span<const double>, std::span<const double>, bool, const BenchmarkSums *);
    double ps_hi_ = 1.0, ps_lo_ = 0.0, pb_hi_ = 1.0, pb_lo_ = 0.0;  // double-double products
    double ss_ = 0.0, ss_c_ = 0.0, sb_ = 0.0, sb_c_ = 0.0, se_ = 0.0, se_c_ = 0.0;  // compensated sums
};

// `first`: the first pass already made over these very series (equal lengths), or null.
Benchmark benchmark(std::span<const double> strategy, std::span<const double> bench, bool with_beta,
                    const BenchmarkSums *first = nullptr);

// prod(1 + r) - 1, the product kept in double-double.
double compounded(std::span<const double> returns);

}  // namespace korvane::core::perf
