// Trailing-window and exponentially weighted statistics over float64 columns,
// with pandas' NaN and warm-up rules: a window yields a value only when it
// holds at least `minp` non-missing values (minp = window for the defaults).
#pragma once

#include <cstddef>
#include <limits>
#include <span>

namespace korvane::core::indicators {

using In = std::span<const double>;
using Out = std::span<double>;
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// rolling(w, min_periods=minp).sum() / .mean() / .var(ddof) / .std(ddof)
// (Kahan-compensated running sums and Welford updates, as pandas does).
void roll_sum(In x, std::size_t w, std::size_t minp, Out out);
void roll_mean(In x, std::size_t w, std::size_t minp, Out out);
void roll_var(In x, std::size_t w, std::size_t minp, int ddof, Out out);
void roll_std(In x, std::size_t w, std::size_t minp, int ddof, Out out);

// rolling(w).min() / .max(): monotonic deques, O(n).
void roll_min(In x, std::size_t w, Out out);
void roll_max(In x, std::size_t w, Out out);

// rolling(w).skew() / .kurt(): bias-corrected G1 / excess G2 of full
// windows; an all-equal window gives 0 / -3, a second moment <= 1e-14 NaN.
void roll_skew(In x, std::size_t w, Out out);
void roll_kurt(In x, std::size_t w, Out out);
// Both at once (one moment pass per window); an empty span skips that output.
void roll_skew_kurt(In x, std::size_t w, Out skew, Out kurt);

// Percentile rank (scipy percentileofscore, kind "rank") of each window's
// newest value within its full window.
void roll_percentile_rank(In x, std::size_t w, Out out);

// Pearson correlation of each full window with itself shifted by `lag`
// (Series.autocorr inside rolling(w).apply); NaN for a zero-variance side.
void roll_autocorr(In x, std::size_t w, std::size_t lag, Out out);

// Streaming ewm(com=com, adjust, ignore_na, min_periods=minp).mean(): feed
// values in order, each push answers that row's mean (pandas' recursion,
// including its guard that keeps constant series exact).
class Ewm {
   public:
    Ewm(double com, bool adjust, bool ignore_na, std::size_t minp);
    double push(double cur) {
        if (!started_) {
            started_ = true;
            weighted_ = cur;
            nobs_ = cur == cur ? 1 : 0;
            return nobs_ >= minp_ ? weighted_ : NaN;
        }
        const bool obs = cur == cur;
        nobs_ += obs;
        if (weighted_ == weighted_) {
            if (obs || !ignore_na_) {
                old_wt_ *= owf_;
                if (obs) {
                    if (weighted_ != cur) {
                        weighted_ = old_wt_ * weighted_ + new_wt_ * cur;
                        weighted_ /= (old_wt_ + new_wt_);
                    }
                    if (adjust_) old_wt_ += new_wt_;
                    else old_wt_ = 1.0;
                }
            }
        } else if (obs) {
            weighted_ = cur;
        }
        return nobs_ >= minp_ ? weighted_ : NaN;
    }

   private:
    double owf_, new_wt_;
    bool adjust_, ignore_na_;
    std::size_t minp_;
    bool started_ = false;
    double weighted_ = 0, old_wt_ = 1.0;
    std::size_t nobs_ = 0;
};

// ewm(com=com, adjust, ignore_na, min_periods=minp).mean()
void ewm_mean(In x, double com, bool adjust, bool ignore_na, std::size_t minp, Out out);

// x[t] / x[t-k] - 1 (pct_change(k) / momentum); NaN for the first k rows.
void pct_change(In x, std::size_t k, Out out);

// Sum of up to 128 values in numpy's pairwise order (8 accumulators), so
// means match numpy's bit for bit.
double np_sum(const double *v, std::size_t n);

}  // namespace korvane::core::indicators
