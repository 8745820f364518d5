/*
 * Fits min-max, standard and robust scaling parameters from one float64 column and applies them.
 * Each fit rejects input it cannot reproduce exactly: no rows, non-finite values, or a zero
 * extreme or order statistic in a column that holds a -0.0. In those cases it returns false before
 * writing to f; otherwise it fills f and returns true. Sums go through np_pairwise_sum, whose
 * grouping block_sum fixes, and robust quartiles come from order_statistics over the caller's
 * scratch buffer. The apply functions then use the fitted fields directly.
 */
#include "indicators/scalers.hpp"

#include "indicators/ranks.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

namespace korvane::core::indicators {

namespace {

// Fits treat a range or spread below 10 * kEps as zero.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Uses three regimes. Under 8 values it is a plain left-to-right sum that starts from -0.0, so an
// empty or all -0.0 input stays -0.0. Up to 128 values it uses eight strided accumulators combined
// as a tree, then adds the tail. Above 128 it splits recursively. Example n=20: r[k]=v[k]+v[8+k],
// combined pairwise, then v[16..19] added one by one.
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
    // The split point rounds down to a multiple of 8. For n=300, n2 is 150, then 144, so the
    // halves are 144 and 156 values.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return block_sum(v, n2) + block_sum(v + n2, n - n2);
}

// Branch-free scans: x - x is NaN exactly for the infinite and missing
// values, and NaN survives the sums.
bool all_finite(In x) {
    // Two-lane vectors in four accumulators cover 8 values per iteration; the remainder is scanned
    // one value at a time.
    typedef double V2 __attribute__((vector_size(16)));
    const std::size_t n = x.size(), n8 = n - n % 8;
    const double *p = x.data();
    V2 acc[4] = {};
    for (std::size_t i = 0; i < n8; i += 8)
        for (int k = 0; k < 4; ++k) {
            V2 v;
            // __builtin_memcpy loads two doubles without requiring 16-byte alignment of the span's
            // data.
            __builtin_memcpy(&v, p + i + 2 * k, sizeof v);
            acc[k] += v - v;
        }
    double s = (acc[0][0] + acc[0][1]) + (acc[1][0] + acc[1][1]) + (acc[2][0] + acc[2][1]) + (acc[3][0] + acc[3][1]);
    for (std::size_t i = n8; i < n; ++i) s += p[i] - p[i];
    // Each finite value contributes exactly 0, so s is 0 only if no value was infinite or NaN. An
    // empty span passes.
    return s == 0.0;
}

bool has_negative_zero(In x) {
    bool any = false;
    // Compares bits because -0.0 == 0.0 under floating-point comparison. Only the pattern with
    // nothing but the sign bit set matches.
    for (double v : x) any |= std::bit_cast<std::uint64_t>(v) == 0x8000000000000000ull;
    return any;
}

// numpy's linear interpolation between neighbouring order statistics.
double lerp(double a, double b, double t) {
    const double d = b - a;
    // Works from the nearer end. With t=0.25 it returns a + d*0.25; with t=0.75 it returns b -
    // d*0.25. With a == b it returns b for any t.
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

}  // namespace

// Adding 0.0 turns a -0.0 block result (empty input, or only -0.0 values) into +0.0.
double np_pairwise_sum(const double *v, std::size_t n) { return 0.0 + block_sum(v, n); }

bool fit_minmax(In x, MinMaxFit &f) {
    if (x.empty() || !all_finite(x)) return false;
    double mn = x[0], mx = x[0];
    for (double v : x) {
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    // The column scan runs only when an extreme is zero, because only then can the sign of zero
    // reach data_min, data_max or min.
    if ((mn == 0.0 || mx == 0.0) && has_negative_zero(x)) return false;
    f.data_min = mn;
    f.data_max = mx;
    f.data_range = mx - mn;
    // A near-constant column gets range 1.0, so scale=1 and min=-mn, and apply_minmax maps every
    // value to 0.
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
    // Second pass: deviations from the mean are summed pairwise. That correction sum, squared over
    // count, is subtracted from the sum of squared deviations to offset rounding in t.
    const double t = sum / count;
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = x[i] - t;
    const double correction = np_pairwise_sum(dev.data(), n);
    for (double &d : dev) d = d * d;
    double unnormalized = np_pairwise_sum(dev.data(), n);
    unnormalized -= correction * correction / count;
    f.var = unnormalized / (0.0 + count);
    // Variance within rounding noise, scaled by count and mean, counts as zero. Such a column gets
    // scale 1.0, so apply_centered only subtracts the mean.
    const bool constant = f.var <= count * kEps * f.var + (count * f.mean * kEps) * (count * f.mean * kEps);
    f.scale = constant ? 1.0 : std::sqrt(f.var);
    return true;
}

bool fit_robust(In x, std::vector<double> &scratch, RobustFit &f) {
    if (x.empty()) return false;
    const std::size_t n = x.size();
    // Order statistics needed: the two quartiles (with their upper
    // neighbours) and the middle one or two.
    const double qs[2] = {0.25, 0.75};
    double virt[2], gamma[2];
    std::size_t prev[2], next[2];
    for (int j = 0; j < 2; ++j) {
        // Example n=10: virt is 2.25 and 6.75, giving indices 2/3 with gamma 0.25 and 6/7 with
        // gamma 0.75.
        virt[j] = static_cast<double>(n - 1) * qs[j];
        if (virt[j] >= static_cast<double>(n - 1)) {
            prev[j] = next[j] = n - 1;
            // At the top index gamma becomes virt+1, and lerp of two equal values returns b
            // anyway. For n=1, both quartiles take this path with virt 0.
            gamma[j] = virt[j] - (-1.0);
        } else {
            const double fl = std::floor(virt[j]);
            prev[j] = static_cast<std::size_t>(fl);
            next[j] = prev[j] + 1;
            gamma[j] = virt[j] - fl;
        }
    }
    // h is the upper middle index and lo_mid the lower one: n=10 gives 4 and 5, n=9 gives 4 and 4.
    const std::size_t h = n / 2, lo_mid = n % 2 ? h : h - 1;
    std::size_t ks[6] = {prev[0], next[0], lo_mid, h, prev[1], next[1]};
    std::sort(ks, ks + 6);
    // Indices are sorted and unique, so order_statistics selects each one once and the at lambda
    // finds it by binary search.
    const std::size_t nk = static_cast<std::size_t>(std::unique(ks, ks + 6) - ks);
    double vals[6];
    if (!order_statistics(x, ks, nk, scratch, vals)) return false;  // missing or infinite values
    auto at = [&](std::size_t k) { return vals[std::lower_bound(ks, ks + nk, k) - ks]; };
    double qv[2];
    for (int j = 0; j < 2; ++j) qv[j] = lerp(at(prev[j]), at(next[j]), gamma[j]);
    const double lo = at(lo_mid), hi = at(h);
    bool zero = false;
    // Only the selected statistics are checked for zero; the full column scan for -0.0 runs just
    // when one of them is zero.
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
    // An interquartile range below 10*kEps becomes 1.0, so apply_centered only subtracts the
    // center.
    f.scale = spread < 10 * kEps ? 1.0 : spread;
    return true;
}

void apply_minmax(In x, double scale, double min, Out out) {
    const double *v = x.data();
    double *o = out.data();
    for (std::size_t i = 0; i < x.size(); ++i) o[i] = v[i] * scale + min;
}

void apply_centered(In x, double center, double scale, Out out) {
    const double *v = x.data();
    double *o = out.data();
    for (std::size_t i = 0; i < x.size(); ++i) o[i] = (v[i] - center) / scale;
}

}  // namespace korvane::core::indicators
