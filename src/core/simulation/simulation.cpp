/*
 * Implements the scenario recurrences: one template serves the float and double autoregressions,
 * and bar synthesis turns a close path plus caller-supplied draws into open, high, low, close,
 * volume rows.
 */
#include "simulation/simulation.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::core::simulation {

template <typename T>
static void ar1(std::span<const T> noise, T alpha, std::span<T> out) {
    const std::size_t n = noise.size();
    if (n == 0) return;
    // out must hold at least noise.size() values; noise[0] is never read.
    out[0] = T(0);
    for (std::size_t i = 1; i < n; ++i) out[i] = alpha * out[i - 1] + noise[i];
}

void mean_reverting(std::span<const float> noise, float alpha, std::span<float> out) { ar1<float>(noise, alpha, out); }
void mean_reverting(std::span<const double> noise, double alpha, std::span<double> out) {
    ar1<double>(noise, alpha, out);
}

void synthesize_bars(std::span<const float> close, std::span<const double> high_draw,
                     std::span<const double> low_draw, std::span<const double> open_draw,
                     std::span<const double> volume_draw, std::span<float> out) {
    const std::size_t n = close.size();
    for (std::size_t i = 0; i < n; ++i) {
        const float c = close[i];
        // A close of 50 halves the draws, since they are given at level 100.
        const float scale = std::fabs(c) / kSpreadLevel;
        const float up = static_cast<float>(std::fabs(high_draw[i])) * scale;
        const float down = static_cast<float>(std::fabs(low_draw[i])) * scale;
        const float o = c + static_cast<float>(open_draw[i]) * scale;
        // out needs 5 * n floats, and each draw span needs n values.
        float *row = out.data() + 5 * i;
        row[0] = o;
        // fabs makes up and down nonnegative, which keeps high and low outside open and close.
        row[1] = std::max(o, c) + up;
        row[2] = std::min(o, c) - down;
        row[3] = c;
        row[4] = static_cast<float>(volume_draw[i]);
    }
}

}  // namespace korvane::core::simulation
