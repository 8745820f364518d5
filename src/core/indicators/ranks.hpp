// Exact order statistics of float64 columns.
#pragma once

#include "indicators/rolling.hpp"

#include <vector>

namespace korvane::core::indicators {

// values[i] = the value at position ks[i] of x sorted ascending, for ranks
// ks that are ascending, unique and below x.size().  Answers whether every
// value is finite; the values are exact whenever x holds no NaN (with a NaN
// they are not computed).  Large
// columns go through a sampled bracket per run of neighbouring ranks, one
// counting pass and a selection among the few values inside the brackets;
// an unlucky sample falls back to plain selection, so the answer is always
// exact.  `scratch` is reused between calls.
bool order_statistics(In x, const std::size_t *ks, std::size_t nk, std::vector<double> &scratch, double *values);

}  // namespace korvane::core::indicators
