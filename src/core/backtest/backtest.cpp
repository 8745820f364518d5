#include "backtest/backtest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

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

// A change of target: rare next to the bars, kept out of the hot loop.
[[gnu::noinline]] void trade(Book &b, int side, double price, std::size_t t, const Costs &c, std::vector<Trade> &out) {
    if (b.qty != 0.0) close_position(b, price, t, c, out, false);
    if (side != 0) open_position(b, side, price, t, c);
}

// Running figures of the curve [initial, e...]: per-bar returns summed shifted by
// the first return (keeps the variance stable); the drawdown divides only at a new low.
struct CurveStats {
    double prev, peak, sum = 0.0, sumsq = 0.0, shift = 0.0;
    double worst = 0.0;  // peak * max_drawdown, in money, for the current peak
    double max_drawdown = 0.0;
    std::size_t k = 0;

    explicit CurveStats(double initial) : prev(initial), peak(initial) {}

    [[gnu::always_inline]] inline void mark(double e) {
        prev = e;
        if (e > peak) {
            peak = e;
            worst = max_drawdown * peak;
        } else if (peak - e > worst && peak > 0.0) {
            max_drawdown = (peak - e) / peak;
            worst = peak - e;
        }
    }

    // e: the next mark; ret: e / prev - 1.0 (read only when prev != 0)
    [[gnu::always_inline]] inline void add(double e, double ret) {
        if (prev != 0.0) {
            if (k == 0) shift = ret;
            const double x = ret - shift;
            sum += x;
            sumsq += x * x;
            ++k;
        }
        mark(e);
    }

    // add() once a first return is counted and prev is not zero
    [[gnu::always_inline]] inline void step(double e, double ret) {
        const double x = ret - shift;
        sum += x;
        sumsq += x * x;
        ++k;
        mark(e);
    }

    // The marks e[0..m): two divisions per instruction (they do not depend on
    // each other), the running sums then in order.
    void add_all(const double *e, std::size_t m) {
        if (m == 0) return;
        CurveStats s = *this;  // a local copy: the running sums stay in registers
        s.add(e[0], e[0] / s.prev - 1.0);
        std::size_t i = 1;
#if defined(__SSE2__)
        const __m128d one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
        for (; i + 2 <= m; i += 2) {
            const __m128d before = _mm_loadu_pd(e + i - 1);
            const __m128d r = _mm_sub_pd(_mm_div_pd(_mm_loadu_pd(e + i), before), one);
            const double r0 = _mm_cvtsd_f64(r), r1 = _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
            if (s.k != 0 && _mm_movemask_pd(_mm_cmpeq_pd(before, zero)) == 0) {
                s.step(e[i], r0);
                s.step(e[i + 1], r1);
            } else {
                s.add(e[i], r0);
                s.add(e[i + 1], r1);
            }
        }
#endif
        for (; i < m; ++i) s.add(e[i], e[i] / e[i - 1] - 1.0);
        *this = s;
    }

    Figures finish(double final_capital, double initial_capital, double periods_per_year,
                   const std::vector<Trade> &trades) const {
        Figures f;
        f.total_return = initial_capital != 0.0 ? final_capital / initial_capital - 1.0 : 0.0;
        f.max_drawdown = max_drawdown;
        if (k > 1) {
            const double kk = static_cast<double>(k);
            const double var = (sumsq - sum * sum / kk) / (kk - 1.0);
            const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
            const double mean = shift + sum / kk;
            if (sd > 0.0 && std::isfinite(sd)) f.sharpe_ratio = mean / sd * std::sqrt(periods_per_year);
        }
        if (!trades.empty()) {
            std::size_t wins = 0;
            for (const Trade &t : trades) wins += t.pnl > 0.0;
            f.win_rate = static_cast<double>(wins) / static_cast<double>(trades.size());
        }
        return f;
    }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Marks the bars from t (up to z, 8 at a time) while their prices are usable and
// their targets keep side H: cash + qty * price, the same product and sum as one
// bar at a time, several bars per instruction. Answers the first bar that needs
// the bar loop (or where fewer than 8 are left); marks written past it are
// rewritten later.
#if defined(__SSE2__)
template <int H>
std::size_t keep_run_sse2(const double *px, const double *tg, double *eq, std::size_t t, std::size_t z, double cash,
                          double qty) {
    const __m128d zero = _mm_setzero_pd(), inf = _mm_set1_pd(kInf);
    const __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
    const __m128d c = _mm_set1_pd(cash), q = _mm_set1_pd(qty);
    for (; t + 8 <= z; t += 8) {
        int stop = 0;  // bit j: bar t + j needs the bar loop
        for (std::size_t j = 0; j < 8; j += 2) {
            const __m128d p = _mm_loadu_pd(px + t + j), w = _mm_loadu_pd(tg + t + j);
            const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(p, zero), _mm_cmplt_pd(p, inf));
            // ordered compares: a NaN target (keep) never counts as a change
            __m128d change;
            if constexpr (H > 0) change = _mm_cmple_pd(w, zero);
            if constexpr (H < 0) change = _mm_cmpge_pd(w, zero);
            if constexpr (H == 0) change = _mm_or_pd(_mm_cmplt_pd(w, zero), _mm_cmpgt_pd(w, zero));
            stop |= _mm_movemask_pd(_mm_or_pd(_mm_andnot_pd(ok, all), change)) << j;
            _mm_storeu_pd(eq + t + j, _mm_add_pd(c, _mm_mul_pd(q, p)));
        }
        if (stop != 0) return t + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
    }
    return t;
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KORVANE_BACKTEST_NO_AVX2)
#define KORVANE_BACKTEST_AVX2 1
// (no FMA here: fused multiply-adds would round differently from the bar loop)
template <int H>
__attribute__((target("avx2"))) std::size_t keep_run_avx2(const double *px, const double *tg, double *eq,
                                                          std::size_t t, std::size_t z, double cash, double qty) {
    const __m256d zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(kInf);
    const __m256d c = _mm256_set1_pd(cash), q = _mm256_set1_pd(qty);
    for (; t + 8 <= z; t += 8) {
        int stop = 0;  // bit j: bar t + j needs the bar loop
        for (std::size_t j = 0; j < 8; j += 4) {
            const __m256d p = _mm256_loadu_pd(px + t + j), w = _mm256_loadu_pd(tg + t + j);
            const __m256d bad = _mm256_or_pd(_mm256_cmp_pd(p, zero, _CMP_NGT_UQ), _mm256_cmp_pd(p, inf, _CMP_NLT_UQ));
            __m256d change;
            if constexpr (H > 0) change = _mm256_cmp_pd(w, zero, _CMP_LE_OQ);
            if constexpr (H < 0) change = _mm256_cmp_pd(w, zero, _CMP_GE_OQ);
            if constexpr (H == 0) change = _mm256_cmp_pd(w, zero, _CMP_NEQ_OQ);
            stop |= _mm256_movemask_pd(_mm256_or_pd(bad, change)) << j;
            _mm256_storeu_pd(eq + t + j, _mm256_add_pd(c, _mm256_mul_pd(q, p)));
        }
        if (stop != 0) return t + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
    }
    return t;
}
#endif

std::size_t keep_run(int held, const double *px, const double *tg, double *eq, std::size_t t, std::size_t z,
                     double cash, double qty) {
#if defined(KORVANE_BACKTEST_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (held > 0) return keep_run_avx2<1>(px, tg, eq, t, z, cash, qty);
        if (held < 0) return keep_run_avx2<-1>(px, tg, eq, t, z, cash, qty);
        return keep_run_avx2<0>(px, tg, eq, t, z, cash, qty);
    }
#endif
#if defined(__SSE2__)
    if (held > 0) return keep_run_sse2<1>(px, tg, eq, t, z, cash, qty);
    if (held < 0) return keep_run_sse2<-1>(px, tg, eq, t, z, cash, qty);
    return keep_run_sse2<0>(px, tg, eq, t, z, cash, qty);
#else
    (void)held, (void)px, (void)tg, (void)eq, (void)z, (void)cash, (void)qty;
    return t;
#endif
}

// The loop's state; the book itself lives outside, so that this stays in registers.
struct Loop {
    const double *px, *tg;
    double *eq;
    std::size_t nt;  // bars with a target
    const Costs &costs;
    std::vector<Trade> &trades;
    Book &b;
    double cash, qty;  // the book's cash and units, kept in registers
    int held = 0;      // sign of qty
    bool seen = false;
    std::size_t last_t = 0;
    double mark;  // flat before the first usable price

    Loop(const double *px_, const double *tg_, double *eq_, std::size_t nt_, Book &book, const Costs &c,
         std::vector<Trade> &out)
        : px(px_), tg(tg_), eq(eq_), nt(nt_), costs(c), trades(out), b(book), cash(book.cash), qty(book.qty),
          mark(book.cash) {}

    // Bars [t, z) one by one.
    [[gnu::always_inline]] inline void bars(std::size_t t, std::size_t z) {
        for (; t < z; ++t) {
            const double price = px[t];
            if (price > 0.0 && price < kInf) {  // finite and positive
                if (t < nt) {
                    const double want = tg[t];  // NaN keeps the position
                    if (!std::isnan(want)) {
                        const int side = sign_of(want);
                        if (side != held) {
                            trade(b, side, price, t, costs, trades);
                            cash = b.cash;
                            qty = b.qty;
                            held = sign_of(qty);
                        }
                    }
                }
                mark = cash + qty * price;
                last_t = t;
                seen = true;
            }
            // a bar without a usable price keeps the last mark
            eq[t] = mark;
        }
    }

    // Bars [t, z): runs that keep the position by keep_run(), the bars between
    // them (a trade, no usable price, the last few) by bars().
    [[gnu::always_inline]] inline void block(std::size_t t, std::size_t z) {
        const std::size_t zv = std::min(z, nt);
        while (t + 8 <= zv) {
            const std::size_t r = keep_run(held, px, tg, eq, t, zv, cash, qty);
            if (r > t) {
                mark = eq[r - 1];
                last_t = r - 1;
                seen = true;
                t = r;
            }
            if (t + 8 > zv) break;
            bars(t, t + 1);
            ++t;
        }
        bars(t, z);
    }
};

// The bar loop. With Stats the figures are gathered block by block while the
// block is still in cache: a bar's mark is final once a later bar has a usable
// price (only the marks from the last usable bar on change when an open
// position is closed at the end).
template <bool Stats>
double loop(std::span<const double> close, std::span<const double> target, double initial_capital, const Costs &costs,
            std::span<double> equity, std::vector<Trade> &trades, CurveStats *stats) {
    constexpr std::size_t kBlock = 2048;
    const std::size_t n = close.size();
    Book book{initial_capital, 0.0, Trade{}};
    Loop lp(close.data(), target.data(), equity.data(), std::min(target.size(), n), book, costs, trades);
    std::size_t done = 0;
    for (std::size_t a = 0; a < n; a += kBlock) {
        lp.block(a, std::min(n, a + kBlock));
        if constexpr (Stats) {
            if (lp.seen && lp.last_t > done) {
                stats->add_all(lp.eq + done, lp.last_t - done);
                done = lp.last_t;
            }
        }
    }
    double *eq = equity.data();
    if (lp.qty != 0.0 && lp.seen) {
        close_position(book, close[lp.last_t], lp.last_t, costs, trades, true);
        for (std::size_t t = lp.last_t; t < n; ++t) eq[t] = book.cash;
    }
    if constexpr (Stats) {
        if (n > done) stats->add_all(eq + done, n - done);
    }
    return n ? eq[n - 1] : initial_capital;
}

}  // namespace

Result run(std::span<const double> close, std::span<const double> target, double initial_capital, const Costs &costs) {
    Result r;
    r.equity.resize(close.size());
    r.final_capital = loop<false>(close, target, initial_capital, costs, r.equity, r.trades, nullptr);
    return r;
}

Figures figures(const Result &r, double initial_capital, double periods_per_year) {
    CurveStats s(initial_capital);
    s.add_all(r.equity.data(), r.equity.size());
    return s.finish(r.final_capital, initial_capital, periods_per_year, r.trades);
}

Figures run_into(std::span<const double> close, std::span<const double> target, double initial_capital,
                 const Costs &costs, double periods_per_year, std::span<double> equity, std::vector<Trade> &trades,
                 double &final_capital) {
    CurveStats s(initial_capital);
    final_capital = loop<true>(close, target, initial_capital, costs, equity.first(close.size()), trades, &s);
    return s.finish(final_capital, initial_capital, periods_per_year, trades);
}

}  // namespace korvane::core::backtest
