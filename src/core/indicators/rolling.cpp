#include "indicators/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvane::core::indicators {

namespace {

inline bool isnan_(double v) { return v != v; }

// Fixed trailing windows: row i covers [max(0, i+1-w), i+1).  Mirrors the
// add/remove loop of pandas' window aggregations, including the counter of
// equal consecutive values that pins constant windows to exact results.
struct SumState {
    std::int64_t nobs = 0, neg = 0, same = 0;
    double sum = 0, comp_add = 0, comp_rem = 0, prev = 0;
    void add(double v) {
        if (isnan_(v)) return;
        ++nobs;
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

template <class State, class Calc>
void sliding(In x, std::size_t w, Out out, Calc calc) {
    const std::size_t n = x.size();
    State st;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t s = i + 1 >= w ? i + 1 - w : 0;
        std::size_t prev_end = i;  // end of row i-1
        if (i == 0 || s >= prev_end) {
            st = State{};
            st.prev = x[s];
            for (std::size_t j = s; j <= i; ++j) st.add(x[j]);
        } else {
            std::size_t prev_s = i >= w ? i - w : 0;
            for (std::size_t j = prev_s; j < s; ++j) st.remove(x[j]);
            st.add(x[i]);
        }
        out[i] = calc(st);
    }
}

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

// Full windows only (no NaN inside), as min_periods = window demands.
template <class F>
void full_windows(In x, std::size_t w, Out out, F f) {
    const std::size_t n = x.size();
    std::size_t nan_in = 0, run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) ++nan_in;
        if (i >= w && isnan_(x[i - w])) --nan_in;
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        out[i] = (i + 1 >= w && nan_in == 0) ? f(x.data() + i + 1 - w, run >= w) : NaN;
    }
}

// Central moments of a window around its own mean (divisor n).
inline void moments(const double *v, std::size_t n, double &m2, double &m3, double &m4) {
    double s = 0;
    for (std::size_t k = 0; k < n; ++k) s += v[k];
    const double mu = s / static_cast<double>(n);
    double a2 = 0, a3 = 0, a4 = 0;
    for (std::size_t k = 0; k < n; ++k) {
        double d = v[k] - mu, d2 = d * d;
        a2 += d2;
        a3 += d2 * d;
        a4 += d2 * d2;
    }
    const double dn = static_cast<double>(n);
    m2 = a2 / dn;
    m3 = a3 / dn;
    m4 = a4 / dn;
}

// van Herk / Gil-Werman: per block of w rows a suffix pass, then a prefix
// pass; a window's extreme is best(suffix at its start, prefix at its end).
// Missing values count separately: any NaN in the window gives NaN.
template <bool Max>
void roll_extreme(In x, std::size_t w, Out out) {
    const std::size_t n = x.size();
    if (w == 0 || n == 0) {
        for (double &v : out) v = NaN;
        return;
    }
    const double ident = Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    auto best = [](double a, double b) { return Max ? (b > a ? b : a) : (b < a ? b : a); };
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

void roll_sum(In x, std::size_t w, std::size_t minp, Out out) {
    sliding<SumState>(x, w, out, [minp](const SumState &s) {
        auto nobs = static_cast<std::size_t>(s.nobs);
        if (nobs == 0 && minp == 0) return 0.0;
        if (nobs >= minp) return s.same >= s.nobs ? s.prev * static_cast<double>(s.nobs) : s.sum;
        return NaN;
    });
}

void roll_mean(In x, std::size_t w, std::size_t minp, Out out) {
    sliding<SumState>(x, w, out, [minp](const SumState &s) {
        auto nobs = static_cast<std::size_t>(s.nobs);
        if (nobs >= minp && nobs > 0) {
            double r = s.sum / static_cast<double>(s.nobs);
            if (s.same >= s.nobs) return s.prev;
            if (s.neg == 0 && r < 0) return 0.0;
            if (s.neg == s.nobs && r > 0) return 0.0;
            return r;
        }
        return NaN;
    });
}

void roll_var(In x, std::size_t w, std::size_t minp, int ddof, Out out) {
    minp = std::max<std::size_t>(minp, 1);
    sliding<VarState>(x, w, out, [minp, ddof](const VarState &s) {
        if (s.nobs >= static_cast<double>(minp) && s.nobs > ddof) {
            if (s.nobs == 1 || static_cast<double>(s.same) >= s.nobs) return 0.0;
            return s.ssq / (s.nobs - ddof);
        }
        return NaN;
    });
}

void roll_std(In x, std::size_t w, std::size_t minp, int ddof, Out out) {
    roll_var(x, w, minp, ddof, out);
    for (double &v : out) v = v < 0 ? 0.0 : std::sqrt(v);
}

void roll_min(In x, std::size_t w, Out out) { roll_extreme<false>(x, w, out); }
void roll_max(In x, std::size_t w, Out out) { roll_extreme<true>(x, w, out); }

void roll_skew_kurt(In x, std::size_t w, Out skew, Out kurt) {
    const std::size_t n = x.size();
    const double dn = static_cast<double>(w);
    const double sk_f = std::sqrt(dn * (dn - 1.0)) / (dn - 2.0);
    const double ku_a = dn * dn - 1.0, ku_b = 3.0 * ((dn - 1.0) * (dn - 1.0)), ku_c = (dn - 2.0) * (dn - 3.0);
    std::size_t nan_in = 0, run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (isnan_(x[i])) ++nan_in;
        if (i >= w && isnan_(x[i - w])) --nan_in;
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        double s = NaN, k = NaN;
        if (i + 1 >= w && nan_in == 0) {
            if (run >= w) {
                s = 0.0;
                k = -3.0;
            } else {
                double m2, m3, m4;
                moments(x.data() + i + 1 - w, w, m2, m3, m4);
                if (m2 > 1e-14) {
                    const double r = std::sqrt(m2);
                    s = (sk_f * m3) / (r * r * r);
                    k = (ku_a * m4 / (m2 * m2) - ku_b) / ku_c;
                }
            }
        }
        if (w < 3) s = NaN;
        if (w < 4) k = NaN;
        if (!skew.empty()) skew[i] = s;
        if (!kurt.empty()) kurt[i] = k;
    }
}

void roll_skew(In x, std::size_t w, Out out) { roll_skew_kurt(x, w, out, Out{}); }
void roll_kurt(In x, std::size_t w, Out out) { roll_skew_kurt(x, w, Out{}, out); }

void roll_percentile_rank(In x, std::size_t w, Out out) {
    const double step = 50.0 / static_cast<double>(w);
    full_windows(x, w, out, [w, step](const double *v, bool) {
        const double last = v[w - 1];
        std::size_t lt = 0, le = 0;
        for (std::size_t k = 0; k < w; ++k) {
            lt += v[k] < last;
            le += v[k] <= last;
        }
        return static_cast<double>(lt + le + (lt < le ? 1 : 0)) * step;
    });
}

void roll_autocorr(In x, std::size_t w, std::size_t lag, Out out) {
    if (lag >= w || w - lag < 2) {
        for (double &v : out) v = NaN;
        return;
    }
    const std::size_t m = w - lag;
    full_windows(x, w, out, [m, lag](const double *v, bool) {
        const double *a = v + lag, *b = v;  // value and the value `lag` rows earlier
        const double dm = static_cast<double>(m);
        const double ma = np_sum(a, m) / dm, mb = np_sum(b, m) / dm;
        double sab = 0, saa = 0, sbb = 0;
        for (std::size_t k = 0; k < m; ++k) {
            double da = a[k] - ma, db = b[k] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
        if (saa == 0 || sbb == 0) return NaN;
        const double f = dm - 1.0;
        double r = (sab / f) / std::sqrt(saa / f) / std::sqrt(sbb / f);
        return std::clamp(r, -1.0, 1.0);
    });
}

Ewm::Ewm(double com, bool adjust, bool ignore_na, std::size_t minp)
    : owf_(1.0 - 1.0 / (1.0 + com)), new_wt_(adjust ? 1.0 : 1.0 / (1.0 + com)), adjust_(adjust),
      ignore_na_(ignore_na), minp_(std::max<std::size_t>(minp, 1)) {}

void ewm_mean(In x, double com, bool adjust, bool ignore_na, std::size_t minp, Out out) {
    Ewm e(com, adjust, ignore_na, minp);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = e.push(x[i]);
}

void pct_change(In x, std::size_t k, Out out) {
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = i >= k ? x[i] / x[i - k] - 1.0 : NaN;
}

}  // namespace korvane::core::indicators
