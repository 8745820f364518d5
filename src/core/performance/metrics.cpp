/*
 * Computes performance figures over plain arrays of doubles, keeping rounding error from growing
 * with length. block_sums and product_minus_one split the rows into blocks of 128, accumulate each
 * block in eight lanes, and fold the block results into a Neumaier sum (Acc) or a double-double
 * product. deviation_sums and BenchmarkSums::block repeat those block, lane and pairing orders
 * with two-wide vectors, so their results match the scalar templates bit for bit. benchmark()
 * either runs BenchmarkSums itself or takes a caller's filled one, then takes deviations from the
 * resulting means in a second pass. percentile() selects ranks in place, and return_stats feeds
 * its 5th percentile into a third pass.
 */
#include "performance/metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvane::core::perf {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Factor applied to every population standard deviation below; excess_return multiplies by 252
// itself.
const double kSqrt252 = std::sqrt(252.0);

// Neumaier-compensated running sum.
struct Acc {
    double s = 0.0, c = 0.0;
    void add(double x) {
        double t = s + x;
        // The low part lost from whichever operand is smaller in magnitude goes into c. Adding
        // 1e16, 1, -1e16 leaves s = 0 and c = 1, so value() gives 1 where a plain sum gives 0.
        if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
        else c += (x - t) + s;
        s = t;
    }
    // Once s has overflowed or turned NaN, c may hold inf - inf = NaN, so s alone is returned to
    // keep the sign of an overflow.
    double value() const { return std::isfinite(s) ? s + c : s; }
};

// Sums of K derived series in one pass: blocks of 128 values are summed in
// eight independent lanes (cheap, pipelined), and the block sums are added
// with compensation, so the error does not grow with the length of the data.
// f(i, v) writes the K values of row i into v.
constexpr std::size_t kBlock = 128;

// f is called once per row in ascending order. Row i + j of each full group of eight goes to lane
// j, and the rest of a block goes to tail. With n = 300 the blocks are [0,128), [128,256),
// [256,300); the last one has five groups in the lanes and four rows in tail.
template <std::size_t K, class F>
std::array<double, K> block_sums(std::size_t n, F &&f) {
    std::array<Acc, K> total{};
    double v[K];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = std::min(n, start + kBlock);
        // Lanes restart at zero in each block, so every block sum is independent of the previous
        // ones.
        double r[K][8] = {};
        std::size_t i = start;
        for (; i + 8 <= end; i += 8) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < 8; ++j) {
                f(i + j, v);
#pragma GCC unroll 4
                for (std::size_t k = 0; k < K; ++k) r[k][j] += v[k];
            }
        }
        double tail[K] = {};
        for (; i < end; ++i) {
            f(i, v);
            for (std::size_t k = 0; k < K; ++k) tail[k] += v[k];
        }
        // This fixed pairing of lanes, then tail, is what lanes8 reproduces for the vector code.
        for (std::size_t k = 0; k < K; ++k)
            total[k].add((((r[k][0] + r[k][1]) + (r[k][2] + r[k][3])) + ((r[k][4] + r[k][5]) + (r[k][6] + r[k][7]))) +
                         tail[k]);
    }
    std::array<double, K> out;
    for (std::size_t k = 0; k < K; ++k) out[k] = total[k].value();
    return out;
}

// prod(f(i)) - 1: blocks multiplied in eight lanes, block products gathered
// into a double-double total.
template <class F>
double product_minus_one(std::size_t n, F &&f) {
    // The running product is hi + lo. The fma yields the exact rounding error of hi * block, lo *
    // block adds the low part's share, and the last two lines renormalise so that lo stays below
    // hi's last bit.
    double hi = 1.0, lo = 0.0;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = std::min(n, start + kBlock);
        double r[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::size_t i = start;
        for (; i + 8 <= end; i += 8)
#pragma GCC unroll 8
            for (std::size_t j = 0; j < 8; ++j) r[j] *= f(i + j);
        double block = ((r[0] * r[1]) * (r[2] * r[3])) * ((r[4] * r[5]) * (r[6] * r[7]));
        // Leftover rows multiply into the block product one by one after the lane tree, unlike the
        // sums, which collect them separately.
        for (; i < end; ++i) block *= f(i);
        const double p = hi * block;
        const double e = std::fma(hi, block, -p) + lo * block;
        hi = p + e;
        lo = e - (hi - p);
    }
    // After an overflow or a NaN, lo can be NaN, so it is left out.
    if (!std::isfinite(hi)) return hi - 1.0;
    // Subtracting 1 before adding lo keeps lo's bits: a product of 1 + 1e-20 held as hi = 1, lo =
    // 1e-20 gives 1e-20 rather than 0.
    return (hi - 1.0) + lo;
}

double dn(std::size_t n) { return static_cast<double>(n); }

// c ? x : 0.0 without a branch (signs of returns are not predictable).
inline double keep_if(bool c, double x) {
    // 0 - 1 wraps to all bits set, so a true c keeps every bit of x; a false c gives +0.0 even
    // when x is NaN, so unselected NaN rows never reach the sums.
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(c);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & mask);
}
// Counts built from these ones stay exact in a double up to 2^53.
inline double one_if(bool c) { return static_cast<double>(c); }

// The double-double step of product_minus_one and the compensated step of Acc, on loose state.
inline void dd_mul(double &hi, double &lo, double block) {
    const double p = hi * block;
    const double e = std::fma(hi, block, -p) + lo * block;
    hi = p + e;
    lo = e - (hi - p);
}
inline double dd_minus_one(double hi, double lo) { return std::isfinite(hi) ? (hi - 1.0) + lo : hi - 1.0; }
inline void acc_add(double &s, double &c, double x) {
    Acc a{s, c};
    a.add(x);
    s = a.s;
    c = a.c;
}
inline double acc_value(double s, double c) { return Acc{s, c}.value(); }

// Two lanes at once: each lane runs exactly the scalar operations of its own, so
// the results are the same bits as lane-by-lane code (no fused operations).
typedef double v2 __attribute__((vector_size(16)));
inline v2 load2(const double *p) {
    v2 v;
    // memcpy lets p be any double pointer, without the 16-byte alignment the vector type needs.
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline double lanes8(const v2 *r) {  // ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7))
    // r[q][0] and r[q][1] hold lanes 2q and 2q+1, so this is block_sums' pairing of lanes 0 to 7.
    return ((r[0][0] + r[0][1]) + (r[1][0] + r[1][1])) + ((r[2][0] + r[2][1]) + (r[3][0] + r[3][1]));
}
inline double product8(const v2 *r) {  // ((r0 * r1) * (r2 * r3)) * ((r4 * r5) * (r6 * r7))
    return ((r[0][0] * r[0][1]) * (r[1][0] * r[1][1])) * ((r[2][0] * r[2][1]) * (r[3][0] * r[3][1]));
}

// block_sums<4> of benchmark()'s deviations (ds², db², de², ds·db), blocks and lanes unchanged.
std::array<double, 4> deviation_sums(const double *s, const double *b, std::size_t n, double ms, double mb,
                                     double me) {
    // s and b must both hold n rows; with_beta callers pass the strategy length for both.
    std::array<Acc, 4> total{};
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = std::min(n, start + kBlock);
        v2 r0[4] = {}, r1[4] = {}, r2[4] = {}, r3[4] = {};
        std::size_t i = start;
        for (; i + 8 <= end; i += 8) {  // two sweeps over the cached block, so the lanes stay in registers
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                const v2 x = load2(s + i + 2 * q), y = load2(b + i + 2 * q);
                const v2 ds = x - ms, db = y - mb;
                r0[q] += ds * ds;
                r1[q] += db * db;
                r3[q] += ds * db;
            }
        }
        // The second sweep uses its own index, so i still marks the first row after the full
        // groups for the tail loop.
        for (std::size_t k = start; k + 8 <= end; k += 8) {
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                const v2 x = load2(s + k + 2 * q), y = load2(b + k + 2 * q);
                const v2 de = (x - y) - me;
                r2[q] += de * de;
            }
        }
        double tail[4] = {};
        for (; i < end; ++i) {
            const double ds = s[i] - ms, db = b[i] - mb, de = (s[i] - b[i]) - me;
            tail[0] += ds * ds;
            tail[1] += db * db;
            tail[2] += de * de;
            tail[3] += ds * db;
        }
        total[0].add(lanes8(r0) + tail[0]);
        total[1].add(lanes8(r1) + tail[1]);
        total[2].add(lanes8(r2) + tail[2]);
        total[3].add(lanes8(r3) + tail[3]);
    }
    return {total[0].value(), total[1].value(), total[2].value(), total[3].value()};
}

}  // namespace

// If the block sizes differed, sums fed through BenchmarkSums would no longer match benchmark()'s
// own bits.
static_assert(BenchmarkSums::kBlock == kBlock);

// The same blocks, lanes and order of operations as product_minus_one and
// block_sums; products and sums in two sweeps over the (cached) block.
void BenchmarkSums::block(const double *s, const double *b, std::size_t len) {
    // Each call is one block; whole counts the rows in full groups of eight, so len = 44 gives
    // whole = 40 and four leftover rows.
    const std::size_t whole = len - len % 8;
    v2 rs[4], rb[4];
    // Products start at 1 in every lane, as in product_minus_one.
    for (int q = 0; q < 4; ++q) rs[q] = rb[q] = v2{1.0, 1.0};
    for (std::size_t i = 0; i < whole; i += 8) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            rs[q] *= 1.0 + load2(s + i + 2 * q);
            rb[q] *= 1.0 + load2(b + i + 2 * q);
        }
    }
    v2 as[4] = {}, ab[4] = {}, ae[4] = {};
    for (std::size_t i = 0; i < whole; i += 8) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const v2 x = load2(s + i + 2 * q), y = load2(b + i + 2 * q);
            as[q] += x;
            ab[q] += y;
            ae[q] += x - y;
        }
    }
    double block_s = product8(rs), block_b = product8(rb);
    double ts = 0.0, tb = 0.0, te = 0.0;
    for (std::size_t i = whole; i < len; ++i) {
        block_s *= 1.0 + s[i];
        block_b *= 1.0 + b[i];
        ts += s[i];
        tb += b[i];
        te += s[i] - b[i];
    }
    // Folding order matches product_minus_one and block_sums, so the running state equals a
    // one-shot pass over all rows.
    dd_mul(ps_hi_, ps_lo_, block_s);
    dd_mul(pb_hi_, pb_lo_, block_b);
    acc_add(ss_, ss_c_, lanes8(as) + ts);
    acc_add(sb_, sb_c_, lanes8(ab) + tb);
    acc_add(se_, se_c_, lanes8(ae) + te);
}

// Two passes: the mean first, then squared deviations from it, divided by n. For {1, 3} the mean
// is 2, sq = 2 and std = 1.
Moments moments(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n == 0) return {kNaN, kNaN};
    const double mean = block_sums<1>(n, [&](std::size_t i, double *v) { v[0] = x[i]; })[0] / dn(n);
    const double sq = block_sums<1>(n, [&](std::size_t i, double *v) {
        const double d = x[i] - mean;
        v[0] = d * d;
    })[0];
    return {mean, std::sqrt(sq / dn(n))};
}

TradeStats trade_stats(std::span<const double> pnl, std::span<const double> duration) {
    TradeStats t;
    t.total = pnl.size();
    Acc win_sum, loss_sum, dur_sum;
    std::size_t dur_n = 0;
    double best = 0.0, worst = 0.0;
    // Zero and NaN pnl count as neither win nor loss; NaN also takes no part in best and worst.
    for (std::size_t i = 0; i < pnl.size(); ++i) {
        const double p = pnl[i];
        if (p > 0) {
            ++t.wins;
            win_sum.add(p);
        } else if (p < 0) {
            ++t.losses;
            loss_sum.add(p);
        }
        if (!std::isnan(p)) {
            // The kNone test lets the first non-NaN row set best and worst even when it is below
            // the initial 0.0; strict comparisons keep the first of equal values.
            if (t.best == kNone || p > best) best = p, t.best = static_cast<std::ptrdiff_t>(i);
            if (t.worst == kNone || p < worst) worst = p, t.worst = static_cast<std::ptrdiff_t>(i);
        }
    }
    for (double d : duration) {
        if (!std::isnan(d)) {
            dur_sum.add(d);
            ++dur_n;
        }
    }
    if (t.wins) t.avg_win = win_sum.value() / static_cast<double>(t.wins);
    if (t.losses) t.avg_loss = std::fabs(loss_sum.value() / static_cast<double>(t.losses));
    // pandas' mean of a column whose values are all missing is NaN.
    if (!duration.empty()) t.avg_duration = dur_n ? dur_sum.value() / static_cast<double>(dur_n) : kNaN;
    // An empty pnl leaves both runs at 0.
    streaks(pnl, t.win_run, t.loss_run);
    return t;
}

void streaks(std::span<const double> pnl, std::size_t &win_run, std::size_t &loss_run) {
    std::size_t w = 0, l = 0;
    win_run = loss_run = 0;
    // Every p that is not > 0, including 0 and NaN, extends the losing run: {1, 0, NaN, 2} gives
    // win_run 1 and loss_run 2.
    for (double p : pnl) {
        if (p > 0) {
            l = 0;
            win_run = std::max(win_run, ++w);
        } else {
            w = 0;
            loss_run = std::max(loss_run, ++l);
        }
    }
}

namespace {

// x[k] and the next larger value of x (for k < n - 1), reordering x.
std::pair<double, double> select_pair(std::vector<double> &x, std::size_t k) {
    const auto kk = static_cast<std::ptrdiff_t>(k);
    // After nth_element, every element past k is >= x[k], so the minimum of them is the next rank.
    std::nth_element(x.begin(), x.begin() + kk, x.end());
    const double a = x[k];
    const double b = k + 1 < x.size() ? *std::min_element(x.begin() + kk + 1, x.end()) : a;
    return {a, b};
}

}  // namespace

double percentile(std::vector<double> &x, double p) {
    const std::size_t n = x.size();
    if (n == 0) return kNaN;
    // Any NaN makes the result NaN.
    for (double v : x)
        if (std::isnan(v)) return kNaN;
    // For n = 10 and p = 5, virt = 0.45, so k = 0 and t = 0.45.
    const double virt = (dn(n) - 1.0) * (p / 100.0);
    const double fl = std::floor(virt);
    const double t = virt - fl;
    // The clamp covers p = 100, where virt = n - 1, and larger p.
    const std::size_t k = std::min(static_cast<std::size_t>(fl), n - 1);
    std::pair<double, double> ab{kNaN, kNaN};
    bool done = false;
    if (n > 4096 && k + 2 < n / 4) {
        // A low rank of a long series: bound it from above by a sample, select
        // among the values under the bound only (the full selection when the
        // bound turns out too tight).
        std::vector<double> sample;
        // With n > 4096, step is at least 4, and the sample holds about 1024 rows. q is the rank
        // fraction plus a margin of 3 * sqrt(fraction / sample size) + 0.01. For n = 100000 and p
        // = 5: k = 4999, step = 97, there are 1031 samples, q is about 0.081, and the bound is the
        // 83rd sample.
        const std::size_t step = n / 1024;
        for (std::size_t i = 0; i < n; i += step) sample.push_back(x[i]);
        std::sort(sample.begin(), sample.end());
        const double q = dn(k + 2) / dn(n) + 3.0 * std::sqrt(dn(k + 2) / dn(n) / dn(sample.size())) + 0.01;
        const double bound = sample[std::min(sample.size() - 1, static_cast<std::size_t>(q * dn(sample.size())))];
        std::vector<double> low;
        low.reserve(static_cast<std::size_t>(q * dn(n)) + 16);
        for (double v : x)
            if (v <= bound) low.push_back(v);
        // Every excluded value exceeds the bound, which is at least every kept value, so with k +
        // 2 kept values the ranks k and k + 1 of low equal those of x. On this path x is left
        // unreordered.
        if (low.size() >= k + 2) {
            ab = select_pair(low, k);
            done = true;
        }
    }
    if (!done) ab = select_pair(x, k);
    const auto [a, b] = ab;
    // At the last rank there is no upper neighbour; b equals a there.
    if (k >= n - 1) return a;
    // numpy's interpolation: from below for t < 0.5, from above otherwise.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

ReturnStats return_stats(std::span<const double> r) {
    ReturnStats out;
    const std::size_t n = r.size();
    // Fewer than two returns leave every field at its default.
    if (n < 2) return out;
    // Sums of all returns, of the negative ones and their count (exact in a double).
    const auto s1 = block_sums<3>(n, [&](std::size_t i, double *v) {
        const bool neg = r[i] < 0;
        v[0] = r[i];
        v[1] = keep_if(neg, r[i]);
        v[2] = one_if(neg);
    });
    // s1 holds the sum of all returns, the sum of the negative ones, and their count.
    const std::size_t nneg = static_cast<std::size_t>(s1[2]);
    const double mean = s1[0] / dn(n);
    const double nmean = nneg ? s1[1] / dn(nneg) : 0.0;
    const auto s2 = block_sums<2>(n, [&](std::size_t i, double *v) {
        const double d = r[i] - mean, e = r[i] - nmean;
        v[0] = d * d;
        // Downside deviation is measured about the negatives' own mean, not the overall mean.
        v[1] = keep_if(r[i] < 0, e * e);
    });
    out.volatility = std::sqrt(s2[0] / dn(n)) * kSqrt252;
    out.has_negative = nneg > 0;
    if (nneg) out.downside_deviation = std::sqrt(s2[1] / dn(nneg)) * kSqrt252;
    // percentile reorders its argument, so it works on a copy.
    std::vector<double> scratch(r.begin(), r.end());
    const double var = percentile(scratch, 5.0);
    out.var_95 = var;
    const auto s3 = block_sums<2>(n, [&](std::size_t i, double *v) {
        const bool in = r[i] <= var;
        v[0] = keep_if(in, r[i]);
        v[1] = one_if(in);
    });
    // For r = {-0.02, 0.01, 0.03}: k = 0 and t = 0.1, so var_95 = -0.017; only -0.02 is at or
    // below it, so cvar_95 = -0.02. When no row qualifies, for example if var_95 is NaN, the
    // result is NaN.
    out.cvar_95 = s3[1] > 0 ? s3[0] / s3[1] : kNaN;
    return out;
}

Drawdown max_drawdown(std::span<const double> balance) {
    Drawdown d;
    if (balance.size() < 2) return d;
    double peak = kNaN, deepest = kNaN, peak_at_trough = kNaN;
    std::ptrdiff_t peak_row = kNone;
    for (std::size_t i = 0; i < balance.size(); ++i) {
        const double b = balance[i];
        if (std::isnan(b)) continue;
        // Running peak over the non-NaN balances.
        if (std::isnan(peak) || b > peak) peak = b;
        // The >= test moves peak_row on ties, so it names the last row at the peak.
        if (b >= peak) peak_row = static_cast<std::ptrdiff_t>(i);
        const double dd = (b - peak) / peak;
        // 0 / 0 from a zero peak gives NaN, and that row is skipped.
        if (std::isnan(dd)) continue;
        // The first finite row always sets a trough with dd = 0; a strict < keeps the first of
        // equal depths.
        if (d.trough == kNone || dd < deepest) {
            deepest = dd;
            d.trough = static_cast<std::ptrdiff_t>(i);
            d.peak = peak_row;
            peak_at_trough = peak;
        }
    }
    d.max_drawdown = d.trough == kNone ? kNaN : deepest;
    if (d.trough != kNone && deepest < 0) {
        // For {100, 120, 90, 130}: trough at row 2 (-0.25), peak at row 1, recovery at row 3. NaN
        // balances never compare >=.
        for (std::size_t j = static_cast<std::size_t>(d.trough) + 1; j < balance.size(); ++j) {
            if (balance[j] >= peak_at_trough) {
                d.recovery = static_cast<std::ptrdiff_t>(j);
                break;
            }
        }
    }
    return d;
}

bool broadcastable(std::size_t ns, std::size_t nb) { return ns == nb || ns == 1 || nb == 1; }

double compounded(std::span<const double> r) {
    return product_minus_one(r.size(), [&](std::size_t i) { return 1.0 + r[i]; });
}

Benchmark benchmark(std::span<const double> s, std::span<const double> b, bool with_beta,
                    const BenchmarkSums *first) {
    Benchmark out;
    const std::size_t ns = s.size(), nb = b.size();
    // n is the common length, or the longer length when the other series holds one value.
    const std::size_t n = ns == nb ? ns : (nb == 1 ? ns : nb);
    const bool s1 = ns == 1, b1 = nb == 1;
    auto sv = [&](std::size_t i) { return s[s1 ? 0 : i]; };
    auto bv = [&](std::size_t i) { return b[b1 ? 0 : i]; };
    double ms, mb, me;
    // Equal, non-empty lengths use the BenchmarkSums route; a caller's first must cover these very
    // series.
    if (ns == nb && n > 0) {
        BenchmarkSums own;
        if (first == nullptr) {
            for (std::size_t start = 0; start < n; start += BenchmarkSums::kBlock)
                own.block(s.data() + start, b.data() + start, std::min(BenchmarkSums::kBlock, n - start));
            first = &own;
        }
        out.strategy_total = dd_minus_one(first->ps_hi_, first->ps_lo_);
        out.benchmark_total = dd_minus_one(first->pb_hi_, first->pb_lo_);
        ms = acc_value(first->ss_, first->ss_c_) / dn(n);
        mb = acc_value(first->sb_, first->sb_c_) / dn(n);
        me = acc_value(first->se_, first->se_c_) / dn(n);
    } else {
        // Unequal or empty lengths: each mean runs over its own series, and me runs over the n
        // broadcast pairs.
        out.strategy_total = compounded(s);
        out.benchmark_total = compounded(b);
        ms = ns ? block_sums<1>(ns, [&](std::size_t i, double *v) { v[0] = s[i]; })[0] / dn(ns) : kNaN;
        mb = nb ? block_sums<1>(nb, [&](std::size_t i, double *v) { v[0] = b[i]; })[0] / dn(nb) : kNaN;
        me = n ? block_sums<1>(n, [&](std::size_t i, double *v) { v[0] = sv(i) - bv(i); })[0] / dn(n) : kNaN;
    }
    double qs, qb, qe;
    if (with_beta) {  // equal lengths: one pass for every squared and crossed deviation
        const auto q = deviation_sums(s.data(), b.data(), ns, ms, mb, me);
        qs = q[0], qb = q[1], qe = q[2];
        out.cov_sum = q[3];
        out.var_sum = q[1];
    } else {
        qs = block_sums<1>(ns, [&](std::size_t i, double *v) { v[0] = (s[i] - ms) * (s[i] - ms); })[0];
        qb = block_sums<1>(nb, [&](std::size_t i, double *v) { v[0] = (b[i] - mb) * (b[i] - mb); })[0];
        qe = block_sums<1>(n, [&](std::size_t i, double *v) {
            const double d = (sv(i) - bv(i)) - me;
            v[0] = d * d;
        })[0];
    }
    // Population deviation; a zero length gives NaN.
    auto sd = [](double q, std::size_t k) { return k ? std::sqrt(q / dn(k)) : kNaN; };
    out.strategy_vol = sd(qs, ns) * kSqrt252;
    out.benchmark_vol = sd(qb, nb) * kSqrt252;
    out.excess_return = me * 252.0;
    out.tracking_error = sd(qe, n) * kSqrt252;
    return out;
}

}  // namespace korvane::core::perf
