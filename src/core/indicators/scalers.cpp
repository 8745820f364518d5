#include "indicators/scalers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::core::indicators {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

double block_sum(const double *v, std::size_t n) {
    if (n < 8) {
        double r = -0.0;
        for (std::size_t i = 0; i < n; ++i) r += v[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = v[k];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int k = 0; k < 8; ++k) r[k] += v[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += v[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return block_sum(v, n2) + block_sum(v + n2, n - n2);
}

bool all_finite(In x) {
    for (double v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

bool has_negative_zero(In x) {
    for (double v : x)
        if (v == 0.0 && std::signbit(v)) return true;
    return false;
}

// Places the k-th smallest values of [lo, hi) for every k in ks (ascending,
// all within [lo, hi)) at their sorted positions.
void select(double *base, std::size_t lo, std::size_t hi, const std::size_t *ks, std::size_t nk) {
    if (nk == 0 || hi - lo < 2) return;
    const std::size_t m = nk / 2, k = ks[m];
    std::nth_element(base + lo, base + k, base + hi);
    select(base, lo, k, ks, m);
    select(base, k + 1, hi, ks + m + 1, nk - m - 1);
}

// The values of ranks ks (ascending, unique) of x. Large columns: a strided
// sample brackets each run of neighbouring ranks, one pass counts the values
// below each bracket and gathers those inside it, and only the gathered
// values are partially sorted. A bracket that misses its ranks (unlucky
// sample) makes the whole column go through plain selection, so the answer
// is always exact.
void rank_values(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values) {
    const std::size_t n = x.size();
    auto plain = [&] {
        scratch.assign(x.begin(), x.end());
        select(scratch.data(), 0, n, ks, nk);
        for (std::size_t i = 0; i < nk; ++i) values[i] = scratch[ks[i]];
    };
    constexpr std::size_t kSample = 8192;
    if (n < 16 * kSample) return plain();
    // runs of neighbouring ranks share one bracket
    std::size_t first[8], last[8], nruns = 0;
    for (std::size_t i = 0; i < nk; ++i) {
        if (nruns && ks[i] <= ks[last[nruns - 1]] + 1) {
            last[nruns - 1] = i;
        } else {
            if (nruns == 8) return plain();
            first[nruns] = last[nruns] = i;
            ++nruns;
        }
    }
    std::vector<double> sample(kSample);
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = x[i * (n / kSample)];
    std::sort(sample.begin(), sample.end());
    double lo[8], hi[8];
    std::size_t below[8] = {};
    for (std::size_t r = 0; r < nruns; ++r) {
        const double p0 = static_cast<double>(ks[first[r]]) / static_cast<double>(n - 1);
        const double p1 = static_cast<double>(ks[last[r]]) / static_cast<double>(n - 1);
        const double margin = 6.0 * std::sqrt(kSample * 0.25) + 16.0;
        const double a = std::max(0.0, p0 * (kSample - 1) - margin), b = std::min(kSample - 1.0, p1 * (kSample - 1) + margin);
        lo[r] = a <= 0.0 ? -std::numeric_limits<double>::infinity() : sample[static_cast<std::size_t>(a)];
        hi[r] = b >= kSample - 1.0 ? std::numeric_limits<double>::infinity() : sample[static_cast<std::size_t>(b)];
    }
    // One pass: count the values below each bracket and gather those inside
    // it (branch-free; a bracket holding more than a quarter of the column
    // sends the column to plain selection).
    const std::size_t cap = n / 4;
    std::vector<double> bands[8];
    double *out[8];
    std::size_t m[8] = {}, cnt[8] = {};
    for (std::size_t r = 0; r < nruns; ++r) {
        bands[r].resize(cap + 1);
        out[r] = bands[r].data();
    }
    if (nruns == 3) {
        // the usual case (quartiles and middle apart), counters kept in registers
        double *o0 = out[0], *o1 = out[1], *o2 = out[2];
        const double l0 = lo[0], h0 = hi[0], l1 = lo[1], h1 = hi[1], l2 = lo[2], h2 = hi[2];
        std::size_t b0 = 0, b1 = 0, b2 = 0, m0 = 0, m1 = 0, m2 = 0, c0 = 0, c1 = 0, c2 = 0;
        for (double v : x) {
            b0 += v < l0;
            b1 += v < l1;
            b2 += v < l2;
            const std::size_t s0 = (v >= l0) & (v <= h0), s1 = (v >= l1) & (v <= h1), s2 = (v >= l2) & (v <= h2);
            o0[m0] = v;
            o1[m1] = v;
            o2[m2] = v;
            c0 += s0, c1 += s1, c2 += s2;
            m0 = std::min(m0 + s0, cap), m1 = std::min(m1 + s1, cap), m2 = std::min(m2 + s2, cap);
        }
        below[0] = b0, below[1] = b1, below[2] = b2;
        m[0] = m0, m[1] = m1, m[2] = m2;
        cnt[0] = c0, cnt[1] = c1, cnt[2] = c2;
    } else {
        for (double v : x)
            for (std::size_t r = 0; r < nruns; ++r) {
                below[r] += v < lo[r];
                out[r][m[r]] = v;
                const std::size_t step = (v >= lo[r]) & (v <= hi[r]);
                m[r] = std::min(m[r] + step, cap);
                cnt[r] += step;
            }
    }
    for (std::size_t r = 0; r < nruns; ++r) {
        if (ks[first[r]] < below[r] || ks[last[r]] >= below[r] + cnt[r]) return plain();
        if (lo[r] == hi[r]) {  // a bracket of one value (ties, flags)
            for (std::size_t i = first[r]; i <= last[r]; ++i) values[i] = lo[r];
            continue;
        }
        if (cnt[r] >= cap) return plain();
        std::size_t local[8], c = 0;
        for (std::size_t i = first[r]; i <= last[r]; ++i) local[c++] = ks[i] - below[r];
        select(out[r], 0, m[r], local, c);
        for (std::size_t i = first[r]; i <= last[r]; ++i) values[i] = out[r][ks[i] - below[r]];
    }
}

// numpy's linear interpolation between neighbouring order statistics.
double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

}  // namespace

double np_pairwise_sum(const double *v, std::size_t n) { return 0.0 + block_sum(v, n); }

bool fit_minmax(In x, MinMaxFit &f) {
    if (x.empty() || !all_finite(x)) return false;
    double mn = x[0], mx = x[0];
    for (double v : x) {
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    if ((mn == 0.0 || mx == 0.0) && has_negative_zero(x)) return false;
    f.data_min = mn;
    f.data_max = mx;
    f.data_range = mx - mn;
    const double range = f.data_range < 10 * kEps ? 1.0 : f.data_range;
    f.scale = (1.0 - 0.0) / range;
    f.min = 0.0 - mn * f.scale;
    return true;
}

bool fit_standard(In x, StandardFit &f) {
    if (x.empty() || !all_finite(x)) return false;
    const std::size_t n = x.size();
    const double count = static_cast<double>(n) - 0.0;
    const double sum = np_pairwise_sum(x.data(), n);
    f.mean = (0.0 * 0.0 + sum) / (0.0 + count);
    const double t = sum / count;
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = x[i] - t;
    const double correction = np_pairwise_sum(dev.data(), n);
    for (double &d : dev) d = d * d;
    double unnormalized = np_pairwise_sum(dev.data(), n);
    unnormalized -= correction * correction / count;
    f.var = unnormalized / (0.0 + count);
    const bool constant = f.var <= count * kEps * f.var + (count * f.mean * kEps) * (count * f.mean * kEps);
    f.scale = constant ? 1.0 : std::sqrt(f.var);
    return true;
}

bool fit_robust(In x, std::vector<double> &scratch, RobustFit &f) {
    if (x.empty() || !all_finite(x)) return false;
    const std::size_t n = x.size();
    // Order statistics needed: the two quartiles (with their upper
    // neighbours) and the middle one or two.
    const double qs[2] = {0.25, 0.75};
    double virt[2], gamma[2];
    std::size_t prev[2], next[2];
    for (int j = 0; j < 2; ++j) {
        virt[j] = static_cast<double>(n - 1) * qs[j];
        if (virt[j] >= static_cast<double>(n - 1)) {
            prev[j] = next[j] = n - 1;
            gamma[j] = virt[j] - (-1.0);
        } else {
            const double fl = std::floor(virt[j]);
            prev[j] = static_cast<std::size_t>(fl);
            next[j] = prev[j] + 1;
            gamma[j] = virt[j] - fl;
        }
    }
    const std::size_t h = n / 2, lo_mid = n % 2 ? h : h - 1;
    std::size_t ks[6] = {prev[0], next[0], lo_mid, h, prev[1], next[1]};
    std::sort(ks, ks + 6);
    const std::size_t nk = static_cast<std::size_t>(std::unique(ks, ks + 6) - ks);
    double vals[6];
    rank_values(x, ks, nk, scratch, vals);
    auto at = [&](std::size_t k) { return vals[std::lower_bound(ks, ks + nk, k) - ks]; };
    double qv[2];
    for (int j = 0; j < 2; ++j) qv[j] = lerp(at(prev[j]), at(next[j]), gamma[j]);
    const double lo = at(lo_mid), hi = at(h);
    bool zero = false;
    for (std::size_t i = 0; i < nk; ++i) zero |= vals[i] == 0.0;
    if (zero && has_negative_zero(x)) return false;
    if (n % 2 == 0) {
        f.center = (0.0 + (lo + hi)) / 2.0;
    } else if (n < 600) {
        f.center = (lo + hi) / 2.0;  // masked-array median: the middle value twice, halved
    } else {
        f.center = (0.0 + (-0.0 + hi)) / 1.0;
    }
    const double spread = qv[1] - qv[0];
    f.scale = spread < 10 * kEps ? 1.0 : spread;
    return true;
}

}  // namespace korvane::core::indicators
