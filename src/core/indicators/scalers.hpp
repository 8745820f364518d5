// Fits of the three column scalers (min-max, standard, robust) with
// scikit-learn's formulas and numpy's reductions, bit for bit.  A fit answers
// false where it cannot vouch for that (missing or infinite values, no rows,
// an order statistic that is a zero of uncertain sign): the caller then lets
// the library fit that group itself.
#pragma once

#include "indicators/rolling.hpp"

#include <vector>

namespace korvane::core::indicators {

// numpy's float64 sum of a contiguous array: pairwise blocks of up to 128
// values with 8 accumulators, the halves split on multiples of 8, added to 0.0.
double np_pairwise_sum(const double *v, std::size_t n);

struct MinMaxFit {
    double data_min, data_max, data_range, scale, min;
};
bool fit_minmax(In x, MinMaxFit &f);

struct StandardFit {
    double mean, var, scale;
};
bool fit_standard(In x, StandardFit &f);

struct RobustFit {
    double center, scale;
};
// `scratch` is reused between calls (one copy of the column).
bool fit_robust(In x, std::vector<double> &scratch, RobustFit &f);

// The fitted transforms, element by element (out may be x itself):
// x * scale + min (min-max) and (x - center) / scale (standard, robust).
void apply_minmax(In x, double scale, double min, Out out);
void apply_centered(In x, double center, double scale, Out out);

}  // namespace korvane::core::indicators
