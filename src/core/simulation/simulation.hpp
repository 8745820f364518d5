// Recurrences of the synthetic market scenarios; random draws come from the caller.
#pragma once

#include <cstddef>
#include <span>

namespace korvane::core::simulation {

// out[0] = 0; out[i] = alpha * out[i-1] + noise[i] (first-order autoregression).
void mean_reverting(std::span<const float> noise, float alpha, std::span<float> out);
void mean_reverting(std::span<const double> noise, double alpha, std::span<double> out);

// Price level to which the unit spreads refer: spreads are given per 100 of price.
inline constexpr float kSpreadLevel = 100.0f;

// Bars (N x 5, row-major: open, high, low, close, volume) around a close path.
// high_draw/low_draw/open_draw are N(0, sd) draws in price units at level 100;
// they scale with |close| / 100, and the bar always satisfies
// low <= min(open, close) <= max(open, close) <= high.
void synthesize_bars(std::span<const float> close, std::span<const double> high_draw,
                     std::span<const double> low_draw, std::span<const double> open_draw,
                     std::span<const double> volume_draw, std::span<float> out);

}  // namespace korvane::core::simulation
