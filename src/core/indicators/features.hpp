// Derived bar features: candles and levels, regime levels, Savitzky-Golay
// smoothing and the engineered ratio / momentum block.
#pragma once

#include "indicators/rolling.hpp"

#include <cstdint>
#include <string>

namespace korvane::core::indicators {

// Candle block: 4 geometry columns, 3 pattern flags (0/1), 20-row support /
// resistance and the four Fibonacci levels below the 20-row high.
struct CandleOut {
    Out price_range, body_size, upper_shadow, lower_shadow;
    std::int64_t *doji, *hammer, *shooting_star;
    Out support, resistance, fib236, fib382, fib500, fib618;
};
void candles(In o, In h, In l, In c, std::size_t window, const CandleOut &out);

// Linear-interpolated quantile over the non-NaN values (numpy's "linear"
// method bit for bit); NaN when there are none.
double quantile(In x, double q);
// The same for several levels at once (one copy, one selection).
void quantiles(In x, const double *qs, std::size_t nq, double *out);

// Three-level split with edges (e0, q1, q2, +inf], right-closed; level -1 for
// missing values and values outside.  Degenerate (equal) edges simply leave
// their interval empty instead of failing.
void three_level(In x, double e0, double q1, double q2, std::int8_t *codes);

// Savitzky-Golay filter, window 11 / order 3 style, with polynomial fits at
// the edges (scipy's mode "interp").  Returns false with `error` set when
// the series is shorter than the window or an edge window holds NaN.
bool savgol(In x, std::size_t window, std::size_t order, Out out, std::string &error);

// Gap filling: optional forward fill, then backward fill, then 0 for what
// is left (a column missing throughout).
void fill_gaps(In x, bool forward, Out out);

// Pearson correlation over the rows where both values are present.
double pearson_pairwise(In a, In b);

}  // namespace korvane::core::indicators
