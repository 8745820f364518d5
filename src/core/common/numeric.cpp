/*
 * Two float reductions: a sum that keeps the rounding error lost at each step in a separate term,
 * and a mean that skips NaN.
 */
#include "common/numeric.hpp"

namespace korvane::core {

double compensated_sum(std::span<const double> values) {
    double sum = 0.0, c = 0.0;
    for (double x : values) {
        double t = sum + x;
        // Example: 1e16, 1, -1e16 loses the 1 from sum but keeps it in c, returning 1.
        if (std::fabs(sum) >= std::fabs(x)) {
            c += (sum - t) + x;
        } else {
            c += (x - t) + sum;
        }
        sum = t;
    }
    // CPython keeps a non-finite sum as is.
    if (!std::isfinite(sum)) return sum;
    return sum + c;
}

double nan_mean(std::span<const double> values) {
    double s = 0.0;
    std::size_t n = 0;
    for (double x : values) {
        // Infinities are counted, so one makes the mean infinite.
        if (!std::isnan(x)) {
            s += x;
            ++n;
        }
    }
    return n ? s / static_cast<double>(n) : std::nan("");
}

}  // namespace korvane::core
