// Small numeric helpers shared by the kernels.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace korvane::core {

// Neumaier-compensated sum, as CPython 3.12+ sum() of floats computes it.
double compensated_sum(std::span<const double> values);

// Mean of finite values only; NaN when there are none.
double nan_mean(std::span<const double> values);

}  // namespace korvane::core
