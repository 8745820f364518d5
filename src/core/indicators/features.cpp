/*
 * Column kernels over equal-length series, each writing one output per input position and testing
 * NaN as x != x. candles derives per-bar geometry and pattern flags, then rolling support and
 * resistance with retracement levels between them; quantiles selects order statistics of the
 * present values and interpolates; three_level codes values against thresholds; savgol fits a
 * least-squares polynomial over each window through one precomputed matrix; fill_gaps fills NaN
 * runs; pearson_pairwise correlates the positions where both series are present.
 */
#include "indicators/features.hpp"

#include "indicators/ranks.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane::core::indicators {

void candles(In o, In h, In l, In c, std::size_t window, const CandleOut &r) {
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double rng = h[i] - l[i], body = std::fabs(c[i] - o[i]);
        // NaN-propagating max/min, like numpy's maximum/minimum
        const double hi = (o[i] != o[i] || c[i] != c[i]) ? NaN : std::max(o[i], c[i]);
        const double lo = (o[i] != o[i] || c[i] != c[i]) ? NaN : std::min(o[i], c[i]);
        // A NaN open or close makes both shadows NaN, and every flag on that bar false, since
        // comparisons with NaN are false.
        const double up = h[i] - hi, dn = lo - l[i];
        r.price_range[i] = rng;
        r.body_size[i] = body;
        r.upper_shadow[i] = up;
        r.lower_shadow[i] = dn;
        // A zero range never makes a doji, as 0 < 0 is false.
        r.doji[i] = std::fabs(c[i] - o[i]) < 0.1 * rng;
        r.hammer[i] = (dn > 2 * body) && (up < 0.5 * body);
        r.shooting_star[i] = (up > 2 * body) && (dn < 0.5 * body);
    }
    roll_min(l, window, r.support);
    roll_max(h, window, r.resistance);
    for (std::size_t i = 0; i < n; ++i) {
        const double hi = r.resistance[i], diff = hi - r.support[i];
        // Levels are measured down from resistance: support 90 and resistance 100 give 97.64,
        // 96.18, 95 and 93.82.
        r.fib236[i] = hi - 0.236 * diff;
        r.fib382[i] = hi - 0.382 * diff;
        r.fib500[i] = hi - 0.5 * diff;
        r.fib618[i] = hi - 0.618 * diff;
    }
}

void quantiles(In x, const double *qs, std::size_t nq, double *out) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double d : x)
        if (d == d) v.push_back(d);
    const std::size_t m = v.size();
    if (m == 0) {
        for (std::size_t j = 0; j < nq; ++j) out[j] = NaN;
        return;
    }
    const double dm = static_cast<double>(m);
    std::vector<std::size_t> lo(nq), hi(nq), ks;
    std::vector<double> gamma(nq);
    for (std::size_t j = 0; j < nq; ++j) {
        // The constant terms reduce to virt = q * (m - 1): m = 5 and q = 0.3 give 1.2, so lo 1, hi
        // 2, gamma 0.2; positions at or past the last index, or below 0, clamp to an end value.
        const double q = qs[j], virt = dm * q + (1.0 + q * (1.0 - 1.0 - 1.0)) - 1.0;
        if (virt >= dm - 1.0) {
            lo[j] = hi[j] = m - 1;
            gamma[j] = 0.0;
        } else if (virt < 0.0) {
            lo[j] = hi[j] = 0;
            gamma[j] = 0.0;
        } else {
            lo[j] = static_cast<std::size_t>(std::floor(virt));
            hi[j] = lo[j] + 1;
            gamma[j] = virt - std::floor(virt);
        }
        ks.push_back(lo[j]);
        ks.push_back(hi[j]);
    }
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::vector<double> vals(ks.size()), scratch;
    order_statistics(v, ks.data(), ks.size(), scratch, vals.data());
    auto at = [&](std::size_t k) { return vals[static_cast<std::size_t>(std::lower_bound(ks.begin(), ks.end(), k) - ks.begin())]; };
    for (std::size_t j = 0; j < nq; ++j) {
        const double a = at(lo[j]), b = at(hi[j]), d = b - a, g = gamma[j];
        // Interpolates from the nearer neighbour: gamma 0.2 gives a + 0.2 * (b - a), gamma 0.8
        // gives b - 0.2 * (b - a).
        out[j] = g >= 0.5 ? b - d * (1.0 - g) : a + d * g;
    }
}

double quantile(In x, double q) {
    double r;
    quantiles(x, &q, 1, &r);
    return r;
}

void three_level(In x, double e0, double q1, double q2, std::int8_t *codes) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        // -1 covers v <= e0 and NaN. Example: e0 0, q1 1 and q2 2 code 0.5, 1.5 and 3 as 0, 1 and
        // 2.
        std::int8_t k = -1;
        if (e0 < v && v <= q1) k = 0;
        else if (q1 < v && v <= q2) k = 1;
        else if (q2 < v) k = 2;
        codes[i] = k;
    }
}

bool savgol(In x, std::size_t window, std::size_t order, Out out, std::string &error) {
    const std::size_t n = x.size();
    if (window > n) {
        error = "If mode is 'interp', window_length must be less than or equal to the size of x.";
        return false;
    }
    for (std::size_t j = 0; j < window; ++j) {
        if (!std::isfinite(x[j]) || !std::isfinite(x[n - 1 - j])) {
            error = "array must not contain infs or NaNs";
            return false;
        }
    }
    // Hat matrix of the least-squares polynomial fit over one window, with
    // centred abscissae for conditioning: fitted[i] = sum_j H[i][j] * x[j].
    const std::size_t p = order + 1, half = window / 2;
    // A holds the powers of each offset u from the window centre, so H = A (A^T A)^-1 A^T; for
    // window 5 and order 2, the row for u = -2 is 1, -2, 4.
    std::vector<long double> A(window * p), G(p * p, 0.0L), inv(p * p, 0.0L);
    for (std::size_t j = 0; j < window; ++j) {
        long double u = static_cast<long double>(j) - static_cast<long double>(half), pw = 1.0L;
        for (std::size_t k = 0; k < p; ++k, pw *= u) A[j * p + k] = pw;
    }
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b)
            for (std::size_t j = 0; j < window; ++j) G[a * p + b] += A[j * p + a] * A[j * p + b];
    for (std::size_t a = 0; a < p; ++a) inv[a * p + a] = 1.0L;
    for (std::size_t col = 0; col < p; ++col) {  // Gauss-Jordan with partial pivoting
        std::size_t piv = col;
        for (std::size_t r = col + 1; r < p; ++r)
            if (std::fabs(G[r * p + col]) > std::fabs(G[piv * p + col])) piv = r;
        for (std::size_t k = 0; k < p; ++k) {
            std::swap(G[col * p + k], G[piv * p + k]);
            std::swap(inv[col * p + k], inv[piv * p + k]);
        }
        const long double d = G[col * p + col];
        for (std::size_t k = 0; k < p; ++k) {
            G[col * p + k] /= d;
            inv[col * p + k] /= d;
        }
        for (std::size_t r = 0; r < p; ++r) {
            if (r == col) continue;
            const long double f = G[r * p + col];
            for (std::size_t k = 0; k < p; ++k) {
                G[r * p + k] -= f * G[col * p + k];
                inv[r * p + k] -= f * inv[col * p + k];
            }
        }
    }
    std::vector<double> H(window * window);
    for (std::size_t i = 0; i < window; ++i)
        for (std::size_t j = 0; j < window; ++j) {
            long double s = 0.0L;
            for (std::size_t a = 0; a < p; ++a)
                for (std::size_t b = 0; b < p; ++b) s += A[i * p + a] * inv[a * p + b] * A[j * p + b];
            H[i * window + j] = static_cast<double>(s);
        }
    auto apply = [&](std::size_t row, std::size_t start) {
        double s = 0.0;
        const double *w = H.data() + row * window;
        for (std::size_t j = 0; j < window; ++j) s += w[j] * x[start + j];
        return s;
    };
    // Interior points use the centre row; the first and last half-window reuse the fit of the
    // first or last full window at their own row, so n 10, window 5, i 9 uses row 4 of the window
    // starting at 5.
    for (std::size_t i = 0; i < n; ++i) {
        if (i < half) out[i] = apply(i, 0);
        else if (i + half >= n) out[i] = apply(window - (n - i), n - window);
        else out[i] = apply(half, i - half);
    }
    return true;
}

void fill_gaps(In x, bool forward, Out out) {
    const std::size_t n = x.size();
    double last = NaN;
    // The second pass fills any NaN still left from the next value, or with 0 when none follows:
    // [NaN, 2, NaN, NaN] gives [2, 2, 2, 2] forward and [2, 2, 0, 0] otherwise.
    for (std::size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v == v) last = v;
        else if (forward) v = last;
        out[i] = v;
    }
    double next = NaN;
    for (std::size_t i = n; i-- > 0;) {
        if (out[i] == out[i]) next = out[i];
        else out[i] = next == next ? next : 0.0;
    }
}

double pearson_pairwise(In a, In b) {
    const std::size_t n = a.size();
    double sa = 0, sb = 0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] == a[i] && b[i] == b[i]) {
            sa += a[i];
            sb += b[i];
            ++m;
        }
    if (m < 2) return NaN;
    const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] == a[i] && b[i] == b[i]) {
            const double da = a[i] - ma, db = b[i] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
    // A constant series, like fewer than two pairs, gives NaN; the clamp stops rounding from
    // pushing the result past -1 or 1.
    if (!(saa > 0) || !(sbb > 0)) return NaN;
    return std::clamp(sab / std::sqrt(saa) / std::sqrt(sbb), -1.0, 1.0);
}

}  // namespace korvane::core::indicators
