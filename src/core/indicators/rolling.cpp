/*
 * Rolling-window statistics over float64 columns, aimed at the same bits pandas and numpy produce.
 * Sum, mean, variance and std slide one state along the rows: each row removes the values that
 * left the window, then adds the new one, with compensated arithmetic and a run counter that pins
 * constant windows. Min and max use per-block suffix and prefix passes. Skewness, kurtosis,
 * percentile rank and autocorrelation recompute every full window, serving two neighbouring rows
 * per vector load through `each_window`, then `keep_full_windows` or an equivalent loop turns rows
 * without a full NaN-free window into NaN.
 */
#include "indicators/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvane::core::indicators {

namespace {

// True only for NaN, the one value unequal to itself.
inline bool isnan_(double v) { return v != v; }

// Windows of neighbouring rows side by side: the k-th values of the windows
// ending at rows i and i+1 are x[i+1-w+k] and the value next to it, so one
// two-lane load serves both rows, and each lane repeats the one-row
// arithmetic exactly (same operations in the same order, hence the same
// bits).  Kernels work P such pairs in lockstep so their latency chains
// overlap.
typedef double V2 __attribute__((vector_size(16)));
// A vector compare yields -1 (all bits set) or 0 per lane, so subtracting masks from an M2 counts
// how often a condition held.
typedef long long M2 __attribute__((vector_size(16)));

// Rows served by one load: 1 for a scalar, 2 for V2; pair p of a block starts at v + kLanes * p.
template <class T> constexpr std::size_t kLanes = 1;
template <> constexpr std::size_t kLanes<V2> = 2;

template <class T>
[[gnu::always_inline]] inline T ld(const double *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline T zero() {
    return T{} + 0.0;
}

// Per-lane square root; the packed SSE2 form and the scalar fallback both give the correctly
// rounded result.
[[gnu::always_inline]] inline V2 sqrt2(V2 a) {
#if defined(__SSE2__)
    return __builtin_ia32_sqrtpd(a);
#else
    return V2{std::sqrt(a[0]), std::sqrt(a[1])};
#endif
}

// Fixed trailing windows: row i covers [max(0, i+1-w), i+1).  Mirrors the
// add/remove loop of pandas' window aggregations, including the counter of
// equal consecutive values that pins constant windows to exact results.
struct SumState {
    // nobs counts non-NaN values in the window and neg those with the sign bit set. `same` is the
    // length of the run of equal values ending at the latest add, and removes never lower it, so
    // same >= nobs means every value in the window equals prev. Example: window 2, 2, 2 gives same
    // 3, nobs 3, and roll_sum returns 2 * 3 = 6 exactly.
    std::int64_t nobs = 0, neg = 0, same = 0;
    // Adds and removes keep separate Kahan compensation terms.
    double sum = 0, comp_add = 0, comp_rem = 0, prev = 0;
    void add(double v) {
        if (isnan_(v)) return;
        ++nobs;
        // Kahan step: y is v corrected by the error carried over, and comp_add records what
        // rounding dropped from t.
        double y = v - comp_add, t = sum + y;
        comp_add = t - sum - y;
        sum = t;
        if (std::signbit(v)) ++neg;
        same = (v == prev) ? same + 1 : 1;
        prev = v;
    }
    void remove(double v) {
        if (isnan_(v)) return;
        --nobs;
        double y = -v - comp_rem, t = sum + y;
        comp_rem = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg;
    }
};

// One row of a trailing window: the window moves from row i-1 to row i.
template <class State>
[[gnu::always_inline]] inline void slide(State &st, In x, std::size_t i, std::size_t w) {
    // Start of row i's window; for i = 1 and w = 3 it is 0.
    const std::size_t s = i + 1 >= w ? i + 1 - w : 0;
    const std::size_t prev_end = i;  // end of row i-1
    // s >= i happens only for w <= 1; such windows are rebuilt from an empty state on every row
    // instead of removing a value that was just added.
    if (i == 0 || s >= prev_end) {
        st = State{};
        st.prev = x[s];
        for (std::size_t j = s; j <= i; ++j) st.add(x[j]);
    } else {
        // Start of row i-1's window: at most one value, x[i-w], leaves before x[i] enters, and the
        // remove-then-add order fixes the rounding of the running sum.
        const std::size_t prev_s = i >= w ? i - w : 0;
        for (std::size_t j = prev_s; j < s; ++j) st.remove(x[j]);
        st.add(x[i]);
    }
}

template <class State, class Calc>
void sliding(In x, std::size_t w, Out out, Calc calc) {
    State st;
    for (std::size_t i = 0; i < x.size(); ++i) {
        slide(st, x, i, w);
        out[i] = calc(st);
    }
}

// Welford update of mean and sum of squared deviations, with compensation on the mean; nobs is a
// double so it divides directly.
struct VarState {
    double nobs = 0, mean = 0, ssq = 0, comp_add = 0, comp_rem = 0, prev = 0;
    std::int64_t same = 0;
    void add(double v) {
        if (isnan_(v)) return;
        nobs += 1;
        same = (v == prev) ? same + 1 : 1;
        prev = v;
        double prev_mean = mean - comp_add;
        double y = v - comp_add;
        double t = y - mean;
        comp_add = t + mean - y;
        mean = nobs != 0 ? mean + t / nobs : 0;
        ssq += (v - prev_mean) * (v - mean);
    }
    void remove(double v) {
        if (isnan_(v)) return;
        nobs -= 1;
        if (nobs != 0) {
            double prev_mean = mean - comp_rem;
            double y = v - comp_rem;
            double t = y - mean;
            comp_rem = t + mean - y;
            mean -= t / nobs;
            ssq -= (v - prev_mean) * (v - mean);
        } else {
            mean = 0;
            ssq = 0;
        }
    }
};

// Rows of full, NaN-free windows keep what `fill` wrote there; the others
// become NaN (min_periods = window).  `flat(i, v)` may replace row i's value
// when its window holds one value throughout.
template <class Flat>
void keep_full_windows(In x, std::size_t w, Out out, Flat flat) {
    // nan_in counts NaNs among the last w rows. run is the length of the streak of equal values
    // ending at row i; NaN never equals anything, so it breaks the streak. Example: w = 3 and x =
    // 5, 5, 5 reaches run 3 at row 2, so flat(2) is called.
    std::size_t nan_in = 0, run = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (isnan_(x[i])) ++nan_in;
        if (i >= w && isnan_(x[i - w])) --nan_in;
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        if (w == 0 || i + 1 < w || nan_in != 0) out[i] = NaN;
        else if (run >= w) flat(i);
    }
}

// Every row from w-1 on gets `rows(first, v)` for the windows of rows
// first .. first + 2P - 1 (v: the first of them) while whole blocks fit, and
// `one` for the rest.
template <std::size_t P, class Rows, class One>
void each_window(In x, std::size_t w, Rows rows, One one) {
    // Rows start at w-1, the first full window. With w = 5, n = 20 and P = 2, blocks of four rows
    // start at rows 4, 8, 12 and 16, and the tail loop has nothing left.
    const std::size_t n = x.size();
    if (w == 0 || n < w) return;
    std::size_t i = w - 1;
    for (; i + 2 * P <= n; i += 2 * P) rows(i, x.data() + i + 1 - w);
    for (; i < n; ++i) one(i, x.data() + i + 1 - w);
}

// numpy's pairwise sum of up to 128 values (see np_sum), per lane.
template <class T>
[[gnu::always_inline]] inline T lane_sum(const double *v, std::size_t n) {
    // Fewer than 8 values are summed left to right. Longer runs use 8 interleaved accumulators
    // combined in a fixed tree, then add the leftover values, so the rounding order is fixed.
    if (n < 8) {
        T r = zero<T>();
        for (std::size_t i = 0; i < n; ++i) r += ld<T>(v + i);
        return r;
    }
    T r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) r[k] = ld<T>(v + k);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8)
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) r[k] += ld<T>(v + i + k);
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += ld<T>(v + i);
    return res;
}

// Central moments (divisor n) of P pairs of windows, around their own means.
template <class T, std::size_t P>
[[gnu::always_inline]] inline void moments(const double *v, std::size_t n, T *m2, T *m3, T *m4) {
    // Two passes per window: the mean from a plain sum, then sums of d^2, d^3 and d^4 around it,
    // each divided by n.
    constexpr std::size_t L = kLanes<T>;
    const double dn = static_cast<double>(n);
    T s[P], mu[P], a2[P], a3[P], a4[P];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) s[p] = zero<T>();
    for (std::size_t k = 0; k < n; ++k)
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) s[p] += ld<T>(v + L * p + k);
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) {
        mu[p] = s[p] / dn;
        a2[p] = a3[p] = a4[p] = zero<T>();
    }
    for (std::size_t k = 0; k < n; ++k)
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) {
            const T d = ld<T>(v + L * p + k) - mu[p], d2 = d * d;
            a2[p] += d2;
            a3[p] += d2 * d;
            a4[p] += d2 * d2;
        }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) {
        m2[p] = a2[p] / dn;
        m3[p] = a3[p] / dn;
        m4[p] = a4[p] / dn;
    }
}

// van Herk / Gil-Werman: per block of w rows a suffix pass, then a prefix
// pass; a window's extreme is best(suffix at its start, prefix at its end).
// Missing values count separately: any NaN in the window gives NaN.
template <bool Max>
void roll_extreme(In x, std::size_t w, Out out) {
    // A window of w rows spans at most two consecutive blocks. Example: w = 3 and row 4 cover rows
    // 2..4; suf[2] holds the best of row 2 (the end of block 0..2) and pre holds the best of rows
    // 3..4.
    const std::size_t n = x.size();
    if (w == 0 || n == 0) {
        for (double &v : out) v = NaN;
        return;
    }
    const double ident = Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    auto best = [](double a, double b) { return Max ? (b > a ? b : a) : (b < a ? b : a); };
    // NaN becomes the identity so it never wins; nan_in then forces NaN for any window that held
    // one.
    auto val = [&](std::size_t i) { return isnan_(x[i]) ? ident : x[i]; };
    std::vector<double> suf(n);
    for (std::size_t b = 0; b < n; b += w) {
        const std::size_t e = std::min(b + w, n);
        suf[e - 1] = val(e - 1);
        for (std::size_t i = e - 1; i-- > b;) suf[i] = best(suf[i + 1], val(i));
    }
    double pre = ident;
    std::size_t nan_in = 0;
    for (std::size_t i = 0; i < n; ++i) {
        pre = (i % w == 0) ? val(i) : best(pre, val(i));
        nan_in += isnan_(x[i]);
        if (i >= w) nan_in -= isnan_(x[i - w]);
        out[i] = (i + 1 >= w && nan_in == 0) ? best(suf[i + 1 - w], pre) : NaN;
    }
}

}  // namespace

double np_sum(const double *v, std::size_t n) {
    if (n < 8) {
        double r = 0.0;  // numpy starts from -0.0; indistinguishable after an add
        for (std::size_t i = 0; i < n; ++i) r += v[i];
        return n ? r : 0.0;
    }
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = v[k];
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) r[k] += v[i + k];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += v[i];
    return res;
}

// With minp 0, a window without observations sums to 0.0. A constant window returns prev * nobs
// instead of the accumulated sum.
void roll_sum(In x, std::size_t w, std::size_t minp, Out out) {
    sliding<SumState>(x, w, out, [minp](const SumState &s) {
        auto nobs = static_cast<std::size_t>(s.nobs);
        if (nobs == 0 && minp == 0) return 0.0;
        if (nobs >= minp) return s.same >= s.nobs ? s.prev * static_cast<double>(s.nobs) : s.sum;
        return NaN;
    });
}

namespace {

// A constant window returns its value exactly. A mean whose sign contradicts every input (all
// non-negative but the result is negative, or the reverse) comes only from rounding and is pinned
// to 0.
[[gnu::always_inline]] inline double mean_of(const SumState &s, std::size_t minp) {
    auto nobs = static_cast<std::size_t>(s.nobs);
    if (nobs >= minp && nobs > 0) {
        double r = s.sum / static_cast<double>(s.nobs);
        if (s.same >= s.nobs) return s.prev;
        if (s.neg == 0 && r < 0) return 0.0;
        if (s.neg == s.nobs && r > 0) return 0.0;
        return r;
    }
    return NaN;
}

// nobs > ddof keeps the divisor positive; a single observation or a constant window gives exactly
// 0.
[[gnu::always_inline]] inline double var_of(const VarState &s, std::size_t minp, int ddof) {
    if (s.nobs >= static_cast<double>(minp) && s.nobs > ddof) {
        if (s.nobs == 1 || static_cast<double>(s.same) >= s.nobs) return 0.0;
        return s.ssq / (s.nobs - ddof);
    }
    return NaN;
}

// Rounding can leave a slightly negative variance; it is clamped to 0 before the square root.
double std_of(double var) { return var < 0 ? 0.0 : std::sqrt(var); }

}  // namespace

void roll_mean(In x, std::size_t w, std::size_t minp, Out out) {
    sliding<SumState>(x, w, out, [minp](const SumState &s) { return mean_of(s, minp); });
}

void roll_var(In x, std::size_t w, std::size_t minp, int ddof, Out out) {
    // minp of at least 1 makes an empty window NaN rather than a division of zeros.
    minp = std::max<std::size_t>(minp, 1);
    sliding<VarState>(x, w, out, [minp, ddof](const VarState &s) { return var_of(s, minp, ddof); });
}

void roll_std(In x, std::size_t w, std::size_t minp, int ddof, Out out) {
    roll_var(x, w, minp, ddof, out);
    for (double &v : out) v = std_of(v);
}

void roll_min(In x, std::size_t w, Out out) { roll_extreme<false>(x, w, out); }
void roll_max(In x, std::size_t w, Out out) { roll_extreme<true>(x, w, out); }

// When one output is empty, its writes go to a scratch column so both kernels can always store
// both shapes.
void roll_skew_kurt(In x, std::size_t w, Out skew, Out kurt) {
    const std::size_t n = x.size();
    std::vector<double> spare;
    if (skew.empty() || kurt.empty()) spare.resize(n);
    const Out sk = skew.empty() ? Out(spare) : skew, ku = kurt.empty() ? Out(spare) : kurt;
    const double dn = static_cast<double>(w);
    // Bias-correction factors depend only on w. With w = 4: sk_f = sqrt(12) / 2, ku_a = 15, ku_b =
    // 27 and ku_c = 2. Skewness divides by w-2 and kurtosis by (w-2)(w-3), hence NaN below 3 and 4
    // rows.
    const double sk_f = std::sqrt(dn * (dn - 1.0)) / (dn - 2.0);
    const double ku_a = dn * dn - 1.0, ku_b = 3.0 * ((dn - 1.0) * (dn - 1.0)), ku_c = (dn - 2.0) * (dn - 3.0);
    // bias-corrected shapes; NaN for a second moment <= 1e-14
    auto shape = [&](std::size_t i, double m2, double m3, double m4) {
        double s = NaN, k = NaN;
        if (m2 > 1e-14) {
            const double r = std::sqrt(m2);
            s = (sk_f * m3) / (r * r * r);
            k = (ku_a * m4 / (m2 * m2) - ku_b) / ku_c;
        }
        sk[i] = w < 3 ? NaN : s;
        ku[i] = w < 4 ? NaN : k;
    };
    constexpr std::size_t P = 2;
    each_window<P>(
        x, w,
        [&](std::size_t first, const double *v) {
            V2 m2[P], m3[P], m4[P];
            moments<V2, P>(v, w, m2, m3, m4);
#pragma GCC unroll 4
            for (std::size_t p = 0; p < P; ++p) {
                // Both lanes are computed even when m2 is zero; the spread test below then
                // discards those lanes.
                const V2 r = sqrt2(m2[p]), s = (sk_f * m3[p]) / (r * r * r);
                const V2 k = (ku_a * m4[p] / (m2[p] * m2[p]) - ku_b) / ku_c;
                for (std::size_t j = 0; j < 2; ++j) {
                    const bool spread = m2[p][j] > 1e-14;
                    sk[first + 2 * p + j] = w < 3 || !spread ? NaN : s[j];
                    ku[first + 2 * p + j] = w < 4 || !spread ? NaN : k[j];
                }
            }
        },
        [&](std::size_t i, const double *v) {
            double m2, m3, m4;
            moments<double, 1>(v, w, &m2, &m3, &m4);
            shape(i, m2, m3, m4);
        });
    // rows without a full NaN-free window, and windows of one value throughout
    std::size_t nan_in = 0, run = 0;
    // Constant windows get exactly skewness 0 and kurtosis -3 instead of whatever the moments
    // produced from rounding residue.
    for (std::size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) ++nan_in;
        if (i >= w && isnan_(x[i - w])) --nan_in;
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        if (w == 0 || i + 1 < w || nan_in != 0) {
            sk[i] = ku[i] = NaN;
        } else if (run >= w) {
            sk[i] = w < 3 ? NaN : 0.0;
            ku[i] = w < 4 ? NaN : -3.0;
        }
    }
}

void roll_skew(In x, std::size_t w, Out out) { roll_skew_kurt(x, w, out, Out{}); }
void roll_kurt(In x, std::size_t w, Out out) { roll_skew_kurt(x, w, Out{}, out); }

// For the window's last value, lt counts values below it and le those at most it. (lt + le + 1) *
// 50 / w is its average tie rank as a percentage. Example: w = 4, window 1, 3, 3, 2: lt = 1, le =
// 2, giving 4 * 12.5 = 50. A last value of NaN makes le equal lt, so the +1 is dropped, and
// keep_full_windows overwrites that row anyway.
void roll_percentile_rank(In x, std::size_t w, Out out) {
    const double step = 50.0 / static_cast<double>(w);
    auto rank = [step](std::size_t lt, std::size_t le) { return static_cast<double>(lt + le + (lt < le ? 1 : 0)) * step; };
    constexpr std::size_t P = 4;
    each_window<P>(
        x, w,
        [&](std::size_t first, const double *v) {
            V2 last[P];
            M2 lt[P], le[P];
            // Lane j of last[p] is the final value of row first + 2p + j's window.
            for (std::size_t p = 0; p < P; ++p) last[p] = ld<V2>(v + 2 * p + w - 1), lt[p] = le[p] = M2{0, 0};
            for (std::size_t k = 0; k < w; ++k)
#pragma GCC unroll 4
                for (std::size_t p = 0; p < P; ++p) {
                    const V2 a = ld<V2>(v + 2 * p + k);
                    lt[p] -= a < last[p];
                    le[p] -= a <= last[p];
                }
            for (std::size_t j = 0; j < 2 * P; ++j)
                out[first + j] = rank(static_cast<std::size_t>(lt[j / 2][j % 2]), static_cast<std::size_t>(le[j / 2][j % 2]));
        },
        [&](std::size_t i, const double *v) {
            const double last = v[w - 1];
            std::size_t lt = 0, le = 0;
            for (std::size_t k = 0; k < w; ++k) {
                lt += v[k] < last;
                le += v[k] <= last;
            }
            out[i] = rank(lt, le);
        });
    // A no-op `flat` leaves constant windows with their computed rank; only rows without a full
    // NaN-free window are overwritten.
    keep_full_windows(x, w, out, [](std::size_t) {});
}

namespace {

// Sums of the centred cross and square terms of P pairs of windows: the
// last m values of each window against its first m values.
template <class T, std::size_t P>
[[gnu::always_inline]] inline void lagged_terms(const double *v, std::size_t m, std::size_t lag, T *sab, T *saa,
                                                T *sbb) {
    // b is the window's first m values and a the last m, lag rows later; both means use the
    // pairwise sum.
    constexpr std::size_t L = kLanes<T>;
    const double dm = static_cast<double>(m);
    T ma[P], mb[P];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) {
        const double *b = v + L * p, *a = b + lag;  // value and the value `lag` rows earlier
        ma[p] = lane_sum<T>(a, m) / dm;
        mb[p] = lane_sum<T>(b, m) / dm;
        sab[p] = saa[p] = sbb[p] = zero<T>();
    }
    for (std::size_t k = 0; k < m; ++k)
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) {
            const T da = ld<T>(v + L * p + lag + k) - ma[p], db = ld<T>(v + L * p + k) - mb[p];
            sab[p] += da * db;
            saa[p] += da * da;
            sbb[p] += db * db;
        }
}

// Zero spread on either side gives NaN. Each term is divided by m-1 as in a sample covariance, and
// the result is clamped because rounding can push it just past ±1.
[[gnu::always_inline]] inline double corr_of(double sab, double saa, double sbb, std::size_t m) {
    if (saa == 0 || sbb == 0) return NaN;
    const double f = static_cast<double>(m) - 1.0;
    const double r = (sab / f) / std::sqrt(saa / f) / std::sqrt(sbb / f);
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace

void roll_autocorr(In x, std::size_t w, std::size_t lag, Out out) {
    // At least two lagged pairs are needed; for example w = 10 and lag = 1 leaves m = 9.
    if (lag >= w || w - lag < 2) {
        for (double &v : out) v = NaN;
        return;
    }
    const std::size_t m = w - lag;
    constexpr std::size_t P = 2;
    each_window<P>(
        x, w,
        [&](std::size_t first, const double *v) {
            V2 sab[P], saa[P], sbb[P];
            lagged_terms<V2, P>(v, m, lag, sab, saa, sbb);
            const double f = static_cast<double>(m) - 1.0;
#pragma GCC unroll 4
            for (std::size_t p = 0; p < P; ++p) {
                const V2 r = (sab[p] / f) / sqrt2(saa[p] / f) / sqrt2(sbb[p] / f);
                for (std::size_t j = 0; j < 2; ++j)
                    out[first + 2 * p + j] = (saa[p][j] == 0 || sbb[p][j] == 0) ? NaN : std::clamp(r[j], -1.0, 1.0);
            }
        },
        [&](std::size_t i, const double *v) {
            double sab, saa, sbb;
            lagged_terms<double, 1>(v, m, lag, &sab, &saa, &sbb);
            out[i] = corr_of(sab, saa, sbb, m);
        });
    keep_full_windows(x, w, out, [](std::size_t) {});
}

// owf_ is com / (1 + com). new_wt_ is 1 when adjusting and 1 / (1 + com) otherwise; com = 1 gives
// 0.5 for both. minp is raised to at least 1.
Ewm::Ewm(double com, bool adjust, bool ignore_na, std::size_t minp)
    : owf_(1.0 - 1.0 / (1.0 + com)), new_wt_(adjust ? 1.0 : 1.0 / (1.0 + com)), adjust_(adjust),
      ignore_na_(ignore_na), minp_(std::max<std::size_t>(minp, 1)) {}

void ewm_mean(In x, double com, bool adjust, bool ignore_na, std::size_t minp, Out out) {
    Ewm e(com, adjust, ignore_na, minp);
    // The Ewm state carries from row to row, so rows must be pushed in order.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = e.push(x[i]);
}

void pct_change(In x, std::size_t k, Out out) {
    const std::size_t n = x.size();
    // The first k rows are NaN; a zero base value yields an infinity or NaN through IEEE division.
    for (std::size_t i = 0; i < n; ++i) out[i] = i >= k ? x[i] / x[i - k] - 1.0 : NaN;
}

}  // namespace korvane::core::indicators
