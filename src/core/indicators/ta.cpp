/*
 * Computes technical indicators over bar columns into caller-sized output spans, built on the
 * rolling-window routines and the streaming Ewm recursion from rolling.hpp. Functions returning
 * bool give false when the series is shorter than their window; otherwise they fill every output
 * row, with NaN during warm-up. Wilder smoothing (rsi, atr, adx, supertrend) drives Ewm with alpha
 * 1/length and min_periods length, while ema, macd and tsi go through ema_stream, which seeds with
 * a simple mean. stoch and midprice use their output spans as scratch before the final values.
 */
#include "indicators/ta.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace korvane::core::indicators {

namespace {

using Vec = std::vector<double>;
inline bool nan_(double v) { return v != v; }

// com is built so that pandas' alpha = 1/(1+com) comes out as 1/length. For length 14, com is 13.
inline double wilder_com(std::size_t length) { return 1.0 / (1.0 / static_cast<double>(length)) - 1.0; }

// rma: ewm(alpha = 1/length, min_periods = length, adjust = True).mean()
void rma(In x, std::size_t length, Out out) { ewm_mean(x, wilder_com(length), true, false, length, out); }


// One zero-range row anywhere makes the callers add DBL_EPSILON to the high-low term of every row,
// not only that row.
bool any_zero_range(In h, In l) {
    for (std::size_t i = 0; i < h.size(); ++i)
        if (h[i] - l[i] == 0.0) return true;
    return false;
}

// True range of row i (NaN on row 0), given the range shift of non_zero_range.
inline double true_range_at(In h, In l, In c, std::size_t i, double shift) {
    if (i == 0) return NaN;
    const double pc = c[i - 1];
    double m = NaN;
    // Takes the largest non-NaN of the three candidates and returns NaN only when all three are
    // NaN.
    for (double v : {std::fabs(h[i] - l[i] + shift), std::fabs(h[i] - pc), std::fabs(pc - l[i])})
        if (!nan_(v) && (nan_(m) || v > m)) m = v;
    return m;
}

// Running sum that skips NaN (pandas cumsum): NaN rows stay NaN.
void cumsum_skipna(In x, Out out) {
    // Skipped NaN rows leave s unchanged, so later rows continue from the last valid running
    // total.
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (nan_(x[i])) {
            out[i] = NaN;
        } else {
            s += x[i];
            out[i] = s;
        }
    }
}

inline double hlc3(double h, double l, double c) { return (h + l + c) / 3.0; }

}  // namespace

bool sma(In c, std::size_t length, Out out) {
    // Short input returns false without touching out.
    if (c.size() < length) return false;
    roll_mean(c, length, length, out);
    return true;
}

// Seeded EMA fed row by row into `sink(i, value)`.
template <class Sink>
bool ema_stream(In c, std::size_t length, Sink sink) {
    const std::size_t n = c.size();
    // Both guards precede any call to sink, so on false nothing has been written.
    if (n < length || length == 0) return false;
    double seedv[128];
    std::vector<double> big;
    double *sv = seedv;
    if (length > 128) {
        big.resize(length);
        sv = big.data();
    }
    std::size_t cnt = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // NaN seed values count as 0 in the sum but not in cnt. For c = 1, NaN, 3 with length 3,
        // the seed is 4/2 = 2.
        sv[i] = nan_(c[i]) ? 0.0 : c[i];
        cnt += !nan_(c[i]);
    }
    const double seed = cnt ? np_sum(sv, length) / static_cast<double>(cnt) : NaN;
    // A com of (length-1)/2 is the span form, giving alpha 2/(length+1). It runs unadjusted with
    // min_periods 0, so the NaN pushes before the seed come out NaN and the first non-NaN push
    // becomes the starting mean.
    Ewm e((static_cast<double>(length) - 1.0) / 2.0, false, false, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows before length-1 feed NaN, row length-1 feeds the seed, and later rows feed the raw
        // value.
        const double v = i + 1 < length ? NaN : (i + 1 == length ? seed : c[i]);
        sink(i, e.push(v));
    }
    return true;
}

bool ema(In c, std::size_t length, Out out) {
    return ema_stream(c, length, [&](std::size_t i, double v) { out[i] = v; });
}

bool rsi(In c, std::size_t length, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    Ewm ep(wilder_com(length), true, false, length), en(wilder_com(length), true, false, length);
    for (std::size_t i = 0; i < n; ++i) {
        // Row 0 has no previous close, so d is NaN. Both comparisons are then false and NaN
        // reaches both Ewm streams.
        const double d = i ? c[i] - c[i - 1] : NaN;
        // Losses stay negative (d itself, or 0 on gains), hence fabs below.
        const double pa = ep.push(d < 0 ? 0.0 : d), na = en.push(d > 0 ? 0.0 : d);
        out[i] = 100.0 * pa / (pa + std::fabs(na));
    }
    return true;
}

bool macd(In c, std::size_t fast, std::size_t slow, std::size_t signal, Out out) {
    const std::size_t n = c.size();
    if (n < std::max({fast, slow, signal})) return false;
    // out first holds the fast EMA; the slow EMA is then subtracted from it row by row in place.
    ema(c, fast, out);
    ema_stream(c, slow, [&](std::size_t i, double v) { out[i] = out[i] - v; });
    return true;
}

bool bbands(In c, std::size_t length, double k, Out upper, Out lower) {
    const std::size_t n = c.size();
    if (n < length) return false;
    Vec m(n), s(n);
    roll_mean(c, length, length, m);
    // ddof 1 gives the sample standard deviation.
    roll_std(c, length, length, 1, s);
    for (std::size_t i = 0; i < n; ++i) {
        upper[i] = m[i] + k * s[i];
        lower[i] = m[i] - k * s[i];
    }
    return true;
}

bool stoch(In h, In l, In c, std::size_t k, std::size_t d, std::size_t smooth_k, Out pk, Out pd) {
    const std::size_t n = c.size();
    if (n < std::max({k, d, smooth_k})) return false;
    roll_min(l, k, pk);  // lowest low, then highest high, as scratch
    roll_max(h, k, pd);
    Vec st(n);
    bool zero = false;
    // If any row has a zero high-low range, every row's denominator gets DBL_EPSILON added below.
    for (std::size_t i = 0; i < n; ++i) zero |= (pd[i] - pk[i]) == 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double rng = pd[i] - pk[i];
        st[i] = 100.0 * (c[i] - pk[i]) / (zero ? rng + DBL_EPSILON : rng);
    }
    std::size_t f = 0;
    while (f < n && nan_(st[f])) ++f;
    // The smoothing window must fit in the rows after the first non-NaN raw %K. A series whose %K
    // is all NaN passes this check.
    if (f < n && n - f < smooth_k) return false;
    // The lowest low in pk is no longer needed once st is built, so pk is overwritten with
    // smoothed %K, and pd then with %D.
    roll_mean(st, smooth_k, smooth_k, pk);
    std::size_t g = 0;
    while (g < n && nan_(pk[g])) ++g;
    if (g < n && n - g < d) return false;
    roll_mean(pk, d, d, pd);
    return true;
}

bool willr(In h, In l, In c, std::size_t length, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    Vec ll(n), hh(n);
    roll_min(l, length, ll);
    roll_max(h, length, hh);
    // Results lie in [-100, 0]: a close at the highest high gives 0, at the lowest low -100.
    for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * ((c[i] - ll[i]) / (hh[i] - ll[i]) - 1.0);
    return true;
}

bool cci(In h, In l, In c, std::size_t length, double constant, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    Vec tp(n), mtp(n), dev(length);
    for (std::size_t i = 0; i < n; ++i) tp[i] = hlc3(h[i], l[i], c[i]);
    roll_mean(tp, length, length, mtp);
    // nan_in counts NaN typical prices in the trailing length rows. Any NaN there makes the row
    // NaN.
    std::size_t nan_in = 0;
    const double dl = static_cast<double>(length);
    for (std::size_t i = 0; i < n; ++i) {
        nan_in += nan_(tp[i]);
        if (i >= length) nan_in -= nan_(tp[i - length]);
        if (i + 1 < length || nan_in) {
            out[i] = NaN;
            continue;
        }
        const double *w = tp.data() + i + 1 - length;
        // The mean deviation uses its own np_sum mean of the window. The numerator uses mtp from
        // roll_mean.
        const double mu = np_sum(w, length) / dl;
        for (std::size_t j = 0; j < length; ++j) dev[j] = std::fabs(w[j] - mu);
        const double mad = np_sum(dev.data(), length) / dl;
        out[i] = (tp[i] - mtp[i]) / (constant * mad);
    }
    return true;
}

bool atr(In h, In l, In c, std::size_t length, Out out) {
    if (c.size() < length) return false;
    const double shift = any_zero_range(h, l) ? DBL_EPSILON : 0.0;
    Ewm e(wilder_com(length), true, false, length);
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = e.push(true_range_at(h, l, c, i, shift));
    return true;
}

bool adx(In h, In l, In c, std::size_t length, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    const double shift = any_zero_range(h, l) ? DBL_EPSILON : 0.0, com = wilder_com(length);
    Ewm ea(com, true, false, length), ep(com, true, false, length), en(com, true, false, length),
        ex(com, true, false, length);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = ea.push(true_range_at(h, l, c, i, shift));
        const double up = i ? h[i] - h[i - 1] : NaN, dn = i ? l[i - 1] - l[i] : NaN;
        // The 0/1 flag is multiplied rather than branched, so a NaN move (row 0) keeps p NaN
        // instead of becoming 0.
        double p = ((up > dn) && (up > 0) ? 1.0 : 0.0) * up;
        double q = ((dn > up) && (dn > 0) ? 1.0 : 0.0) * dn;
        // Magnitudes below DBL_EPSILON become 0. NaN fails the comparison and passes through.
        p = std::fabs(p) < DBL_EPSILON ? 0.0 : p;
        q = std::fabs(q) < DBL_EPSILON ? 0.0 : q;
        // k turns both smoothed directional moves into percentages of ATR. DX is then
        // Wilder-smoothed again by ex.
        const double k = 100.0 / a;
        const double dmp = k * ep.push(p), dmn = k * en.push(q);
        out[i] = ex.push(100.0 * std::fabs(dmp - dmn) / (dmp + dmn));
    }
    return true;
}

void obv(In c, In v, Out out) {
    double run = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        double s = 1.0;
        if (i) {
            s = c[i] - c[i - 1];
            // A flat close leaves s at 0, so the row adds nothing. Row 0 keeps s = 1 and starts
            // the run at v[0].
            if (s > 0) s = 1.0;
            else if (s < 0) s = -1.0;
        }
        const double x = s * v[i];
        // NaN rows output NaN and leave the running total unchanged.
        if (nan_(x)) {
            out[i] = NaN;
        } else {
            run += x;
            out[i] = run;
        }
    }
}

void vwap(In h, In l, In c, In v, const std::int64_t *group, Out out) {
    const std::size_t n = c.size();
    bool sorted = true;
    // INT64_MIN is the smallest key, so the sorted path is taken only when undated rows, if any,
    // come first.
    for (std::size_t i = 1; i < n && sorted; ++i) sorted = group[i] >= group[i - 1];
    struct Acc {
        double wp = 0, vol = 0;
    };
    std::unordered_map<std::int64_t, Acc> groups;
    Acc run;
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] == INT64_MIN) {
            out[i] = NaN;
            continue;
        }
        Acc *acc = &run;
        if (sorted) {
            // On the sorted path the single accumulator resets whenever the key changes. Otherwise
            // each key keeps its own accumulator across scattered rows.
            if (i == 0 || group[i] != group[i - 1]) run = Acc{};
        } else {
            acc = &groups[group[i]];
        }
        const double wp = hlc3(h[i], l[i], c[i]) * v[i];
        // NaN parts are left out of the sums, but that row's own output is still NaN.
        if (!nan_(wp)) acc->wp += wp;
        if (!nan_(v[i])) acc->vol += v[i];
        out[i] = (nan_(wp) || nan_(v[i])) ? NaN : acc->wp / acc->vol;
    }
}

void vwap_cumulative(In h, In l, In c, In v, Out out) {
    const std::size_t n = c.size();
    Vec wp(n), cw(n), cv(n);
    for (std::size_t i = 0; i < n; ++i) wp[i] = hlc3(h[i], l[i], c[i]) * v[i];
    cumsum_skipna(wp, cw);
    cumsum_skipna(v, cv);
    // Both sums skip NaN rows, so a NaN in either column makes only that row NaN.
    for (std::size_t i = 0; i < n; ++i) out[i] = cw[i] / cv[i];
}

bool supertrend(In h, In l, In c, std::size_t length, double mult, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    const double shift = any_zero_range(h, l) ? DBL_EPSILON : 0.0;
    Ewm e(wilder_com(length), true, false, length);
    // During ATR warm-up the bands are NaN. Both comparisons then fail, dir stays 1 and out is the
    // NaN lower band.
    double pub = NaN, plb = NaN;  // the previous row's (possibly carried) bands
    int dir = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double hl2 = 0.5 * (h[i] + l[i]), m = mult * e.push(true_range_at(h, l, c, i, shift));
        double ub = hl2 + m, lb = hl2 - m;
        if (i == 0) {
            out[0] = 0.0;
        } else {
            if (c[i] > pub) {
                dir = 1;
            } else if (c[i] < plb) {
                dir = -1;
            } else {
                // Inside the channel the active band only tightens: in an uptrend the lower band
                // never drops below the previous one.
                if (dir > 0 && lb < plb) lb = plb;
                if (dir < 0 && ub > pub) ub = pub;
            }
            out[i] = dir > 0 ? lb : ub;
        }
        pub = ub;
        plb = lb;
    }
    return true;
}

void midprice(In h, In l, std::size_t length, Out out) {
    Vec hh(h.size());
    // out temporarily holds the lowest low before the average overwrites it.
    roll_min(l, length, out);
    roll_max(h, length, hh);
    for (std::size_t i = 0; i < h.size(); ++i) out[i] = 0.5 * (out[i] + hh[i]);
}

void ichimoku_span_a(In tenkan, In kijun, Out out) {
    // Span A is shifted forward 26 rows, so rows 0..25 are NaN.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i >= 26 ? 0.5 * (tenkan[i - 26] + kijun[i - 26]) : NaN;
}

bool ichimoku_line(In h, In l, int line, Out out) {
    const std::size_t n = h.size();
    // All three lines require 52 rows, even the 9-row conversion line.
    if (n < 52) return false;
    if (line == 0) {
        midprice(h, l, 9, out);
    } else if (line == 1) {
        midprice(h, l, 26, out);
    } else {
        Vec t(n), k(n);
        midprice(h, l, 9, t);
        midprice(h, l, 26, k);
        ichimoku_span_a(t, k, out);
    }
    return true;
}

bool kst(In c, Out out) {
    const std::size_t n = c.size();
    if (n < 30) return false;
    const std::size_t rocs[4] = {10, 15, 20, 30}, smas[4] = {10, 10, 10, 15};
    Vec roc(n), ma(n);
    for (int k = 0; k < 4; ++k) {
        const std::size_t p = rocs[k];
        // Rate of change over p rows, in percent; the first p rows are NaN.
        for (std::size_t i = 0; i < n; ++i) roc[i] = i >= p ? 100.0 * (c[i] - c[i - p]) / c[i - p] : NaN;
        // The first smoothed ROC goes straight into out; the others use ma and are added with
        // weights 2, 3 and 4.
        roll_mean(roc, smas[k], smas[k], k == 0 ? out : Out(ma));
        if (k > 0)
            for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + static_cast<double>(k + 1) * ma[i];
    }
    for (double &v : out) v = 100.0 * v;
    return true;
}

bool tsi(In c, std::size_t fast, std::size_t slow, std::size_t /*signal*/, Out out) {
    const std::size_t n = c.size();
    if (n < std::max(fast, slow)) return false;
    Vec d(n), a(n);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = i ? c[i] - c[i - 1] : NaN;
        a[i] = std::fabs(d[i]);
    }
    // Chained EMAs in place: each row is read before it is written.
    ema(d, slow, out);
    // When fast < slow, the second EMA's seed window covers only NaN rows. Its seed is then NaN,
    // and Ewm starts from the first non-NaN row instead.
    ema(out, fast, out);
    ema(a, slow, a);
    ema(a, fast, a);
    for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * out[i] / a[i];
    return true;
}

bool uo(In h, In l, In c, Out out) {
    const std::size_t n = c.size();
    if (n < 28) return false;
    Vec bp(n), tr(n), sb(n), st(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pc = i ? c[i - 1] : NaN;
        double mx = h[i], mn = l[i];
        // Uses the larger of high and previous close and the smaller of low and previous close. On
        // row 0, pc is NaN, so high and low are used as they are.
        if (nan_(mx) || (!nan_(pc) && pc > mx)) mx = pc;
        if (nan_(mn) || (!nan_(pc) && pc < mn)) mn = pc;
        bp[i] = c[i] - mn;
        tr[i] = mx - mn;
    }
    const std::size_t lens[3] = {7, 14, 28};
    const double weights[3] = {4.0, 2.0, 1.0};
    for (int k = 0; k < 3; ++k) {
        roll_sum(bp, lens[k], lens[k], sb);
        roll_sum(tr, lens[k], lens[k], st);
        for (std::size_t i = 0; i < n; ++i) {
            const double term = weights[k] * (sb[i] / st[i]);
            out[i] = k == 0 ? term : out[i] + term;
        }
    }
    // The weights 4, 2 and 1 sum to 7, so dividing by 7 gives a weighted mean in percent.
    for (double &v : out) v = 100.0 * v / 7.0;
    return true;
}

bool mfi(In h, In l, In c, In v, std::size_t length, Out out) {
    const std::size_t n = c.size();
    if (n < length) return false;
    Vec pm(n), nm(n), ps(n), ns(n);
    double prev_tp = NaN;
    for (std::size_t i = 0; i < n; ++i) {
        const double tp = hlc3(h[i], l[i], c[i]), rmf = tp * v[i];
        const double d = i ? tp - prev_tp : NaN;
        // Row 0 and any row after a NaN typical price have a NaN d, so both flows are 0 there.
        pm[i] = d > 0 ? rmf : 0.0;
        nm[i] = d < 0 ? rmf : 0.0;
        prev_tp = tp;
    }
    roll_sum(pm, length, length, ps);
    roll_sum(nm, length, length, ns);
    for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * ps[i] / (ps[i] + ns[i]);
    return true;
}

void ad(In h, In l, In c, In v, Out out) {
    const double shift = any_zero_range(h, l) ? DBL_EPSILON : 0.0;
    double run = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        // The close-location value times volume over range: the shift keeps zero-range rows from
        // dividing by zero when any such row exists.
        const double x = (2.0 * c[i] - (h[i] + l[i])) * (v[i] / (h[i] - l[i] + shift));
        if (nan_(x)) {
            out[i] = NaN;
        } else {
            run += x;
            out[i] = run;
        }
    }
}

void basic_rsi(In c, std::size_t length, Out out) {
    const std::size_t n = c.size();
    Vec g(n), lo(n), ag(n), al(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = i ? c[i] - c[i - 1] : NaN;
        g[i] = d > 0 ? d : 0.0;
        lo[i] = -(d < 0 ? d : 0.0);
    }
    roll_mean(g, length, length, ag);
    roll_mean(lo, length, length, al);
    for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 - 100.0 / (1.0 + ag[i] / al[i]);
}

void basic_macd(In c, Out out) {
    const std::size_t n = c.size();
    Vec f(n), s(n);
    // With pandas' span = 2*com + 1, com 5.5 and 12.5 are spans 12 and 26. min_periods 0 gives
    // values from row 0.
    ewm_mean(c, 5.5, true, false, 0, f);
    ewm_mean(c, 12.5, true, false, 0, s);
    for (std::size_t i = 0; i < n; ++i) out[i] = f[i] - s[i];
}

}  // namespace korvane::core::indicators
