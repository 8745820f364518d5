// Custom indicators, candle/level features, market regime and rolling statistics.
#include "fp.hpp"

#include "indicators/features.hpp"
#include "indicators/parallel.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::Kind;
using korvane::view;

// Callables run in the map's order. Each one sees the frame with the columns added before it. An
// ordinary failure is logged and that name is skipped.
py::object custom(py::object self, py::object data, py::object indicators) {
    korvane::require(indicators, Kind::Dict, "custom_indicators");
    py::object df = copy_frame(data);
    // A live iterator: a callable that resizes the map makes it raise.
    for (py::handle item : py::iter(indicators.attr("items")())) {
        // Each item is a key and value pair: the column name and its callable.
        py::object name = item[py::int_(0)], func = item[py::int_(1)];
        try {
            df.attr("__setitem__")(name, func(df));  // the caller's values: pandas copies them
            korvane::log_debug(logger(), "Added custom indicator: " + text(name));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            korvane::log_warning(logger(), "Failed to add custom indicator " + text(name) + ": " + text(e.value()));
        }
    }
    return df;
}

// The int64 array is left unfilled until a native routine writes it.
py::array_t<std::int64_t> new_i64(std::size_t n) { return py::array_t<std::int64_t>(static_cast<py::ssize_t>(n)); }

// The geometry columns keep the type pandas gives the same arithmetic on the
// price columns (int32, float32, nullable Float64, ...), found on empty slices.
py::object typed(py::object values, py::object rt) {
    // A float64 result dtype keeps the native array as it is.
    if (rt.equal(np().attr("dtype")("float64"))) return values;
    // A numpy dtype such as int32 is converted with astype.
    if (py::isinstance(rt, np().attr("dtype"))) return values.attr("astype")(rt);
    return pd().attr("array")(values, py::arg("dtype") = rt);  // extension type: NaN becomes <NA>
}

// candles fills the ten float columns and three int64 flags, with 20 as its window size. The four
// geometry columns then take the dtype pandas gives the same arithmetic. Example: int32 high and
// low give int32 for H - L, so price_range becomes int32.
py::object advanced(py::object self, py::object data) {
    py::object df = copy_frame(data);
    const std::size_t n = nrows(df);
    F64Array h = col(df, "high", n), l = col(df, "low", n), c = col(df, "close", n), o = col(df, "open", n);
    std::vector<F64Array> f(10);
    for (auto &a : f) a = korvane::new_f64(n);
    auto doji = new_i64(n), hammer = new_i64(n), star = new_i64(n);
    ci::CandleOut out{korvane::mview(f[0]), korvane::mview(f[1]), korvane::mview(f[2]), korvane::mview(f[3]),
                      doji.mutable_data(), hammer.mutable_data(), star.mutable_data(),
                      korvane::mview(f[4]), korvane::mview(f[5]), korvane::mview(f[6]),
                      korvane::mview(f[7]), korvane::mview(f[8]), korvane::mview(f[9])};
    {
        py::gil_scoped_release nogil;
        ci::candles(view(o), view(h), view(l), view(c), 20, out);
    }
    // Zero-row slices give pandas' result dtypes without computing over all the rows.
    auto empty = [&](const char *c) -> py::object { return df[py::str(c)].attr("iloc")[py::slice(0, 0, 1)]; };
    py::object O = empty("open"), H = empty("high"), L = empty("low"), C = empty("close");
    py::object hi = np().attr("maximum")(O, C), lo = np().attr("minimum")(O, C);
    put(df, "price_range", typed(f[0], (H - L).attr("dtype")));
    put(df, "body_size", typed(f[1], (C - O).attr("abs")().attr("dtype")));
    put(df, "upper_shadow", typed(f[2], (H - hi).attr("dtype")));
    put(df, "lower_shadow", typed(f[3], (lo - L).attr("dtype")));
    put(df, "doji", doji);
    put(df, "hammer", hammer);
    put(df, "shooting_star", star);
    const char *names[6] = {"support_level", "resistance_level", "fib_236", "fib_382", "fib_500", "fib_618"};
    // f[4] through f[9] hold support, resistance and the four Fibonacci levels, in CandleOut
    // order, and are always stored as float64.
    for (int k = 0; k < 6; ++k) put(df, names[k], f[4 + k]);
    return df;
}

// Ordered categorical with levels 0 < 1 < 2 (code -1: no level).
py::object levels(const std::vector<std::int8_t> &codes, py::object df) {
    // Codes outside 0..2, such as -1, would not map to a level. from_codes turns -1 into a missing
    // value.
    py::array_t<std::int8_t> arr(static_cast<py::ssize_t>(codes.size()), codes.data());
    py::object cats = pd().attr("Index")(py::make_tuple(0, 1, 2), py::arg("dtype") = "int64");
    py::object cat = pd().attr("Categorical").attr("from_codes")(arr, py::arg("categories") = cats,
                                                                   py::arg("ordered") = true);
    return as_series(cat, df);
}

py::object regime(py::object self, py::object data) {
    py::object df = copy_frame(data);
    const std::size_t n = nrows(df);
    F64Array c = col(df, "close", n), h = col(df, "high", n), l = col(df, "low", n);
    std::vector<std::int8_t> vol_codes(n), mom_codes(n);
    auto trend = new_i64(n), hh = new_i64(n), ll = new_i64(n);
    {
        py::gil_scoped_release nogil;
        // Scratch buffers for the native steps, used only inside the GIL-released block.
        std::vector<double> r(n), vol(n), m20(n), m50(n), mom(n);
        auto cv = view(c), hv = view(h), lv = view(l);
        ci::pct_change(cv, 1, r);
        // Gives the 20-row rolling spread of one-row returns.
        ci::roll_std(r, 20, 20, 1, vol);
        // Degenerate cut points (constant prices, long runs of equal closes)
        // leave their interval empty rather than failing the whole run.
        const double levels[2] = {0.33, 0.67};
        double cut[2];
        // cut receives the 0.33 and 0.67 quantiles of the volatility series.
        ci::quantiles(vol, levels, 2, cut);
        // Volatility starts its bottom level at 0.0, while momentum below uses -inf because
        // percent changes can be negative.
        ci::three_level(vol, 0.0, cut[0], cut[1], vol_codes.data());
        ci::roll_mean(cv, 20, 20, m20);
        ci::roll_mean(cv, 50, 50, m50);
        ci::pct_change(cv, 20, mom);
        const double inf = std::numeric_limits<double>::infinity();
        ci::quantiles(mom, levels, 2, cut);
        ci::three_level(mom, -inf, cut[0], cut[1], mom_codes.data());
        std::int64_t *t = trend.mutable_data(), *a = hh.mutable_data(), *b = ll.mutable_data();
        for (std::size_t i = 0; i < n; ++i) {
            // Where either mean is NaN the comparison is false, so the trend is 0.
            t[i] = m20[i] > m50[i];
            // Row 0 has no previous row, so both flags are 0 there.
            a[i] = i > 0 && hv[i] > hv[i - 1];
            b[i] = i > 0 && lv[i] < lv[i - 1];
        }
    }
    put(df, "volatility_regime", levels(vol_codes, df));
    put(df, "trend_regime", trend);
    put(df, "higher_highs", hh);
    put(df, "lower_lows", ll);
    put(df, "momentum_regime", levels(mom_codes, df));
    return df;
}

// Statistical columns are laid out as window k (5, 10 or 20) with mean, std, skew and kurt in
// columns 4k through 4k+3. Column 12 holds the z-score, column 13 the percentile rank, and columns
// 14 to 16 the autocorrelations.
py::object statistical(py::object self, py::object data) {
    py::object df = copy_frame(data);
    const std::size_t n = nrows(df);
    F64Array c = col(df, "close", n);
    std::vector<F64Array> cols(17);
    for (auto &a : cols) a = korvane::new_f64(n);
    {
        py::gil_scoped_release nogil;
        auto cv = view(c);
        const std::size_t windows[3] = {5, 10, 20};
        std::vector<double> r(n);
        ci::pct_change(cv, 1, r);
        const std::size_t lags[3] = {1, 5, 10};
        // independent columns: 3 windows x (mean, std, skew+kurt), the rank, 3 lags
        ci::parallel_for(13, 13 * n, [&](std::size_t t) {
            if (t < 9) {
                const std::size_t k = t / 3, w = windows[k];
                if (t % 3 == 0) ci::roll_mean(cv, w, w, korvane::mview(cols[4 * k]));
                if (t % 3 == 1) ci::roll_std(cv, w, w, 1, korvane::mview(cols[4 * k + 1]));
                if (t % 3 == 2) ci::roll_skew_kurt(cv, w, korvane::mview(cols[4 * k + 2]), korvane::mview(cols[4 * k + 3]));
            } else if (t == 9) {
                ci::roll_percentile_rank(cv, 20, korvane::mview(cols[13]));
            } else {
                ci::roll_autocorr(r, 20, lags[t - 10], korvane::mview(cols[14 + (t - 10)]));
            }
        });
        auto m = korvane::mview(cols[8]), sd = korvane::mview(cols[9]), z = korvane::mview(cols[12]);
        // This uses mean_20 and std_20, which are complete once parallel_for returns. A zero std
        // gives an infinite or NaN score.
        for (std::size_t i = 0; i < n; ++i) z[i] = (cv[i] - m[i]) / sd[i];
    }
    const char *names[17] = {"mean_5",  "std_5",  "skew_5",  "kurt_5",     "mean_10",          "std_10",
                             "skew_10", "kurt_10", "mean_20", "std_20",    "skew_20",          "kurt_20",
                             "z_score_20", "price_percentile", "autocorr_1", "autocorr_5", "autocorr_10"};
    // The name order matches the column layout that the tasks write.
    for (int k = 0; k < 17; ++k) put(df, names[k], cols[k]);
    return df;
}

}  // namespace

void init_features(py::dict &ns) {
    def(ns, "_add_custom_indicators", &custom, "Add caller-supplied indicator columns.", py::arg("data"),
        py::arg("custom_indicators"));
    def(ns, "_add_advanced_features", &advanced, "Add candle geometry, pattern flags, support/resistance and Fibonacci levels.",
        py::arg("data"));
    def(ns, "_add_market_regime_features", &regime, "Add market regime detection features.", py::arg("data"));
    def(ns, "_add_statistical_features", &statistical, "Add statistical features to the dataset.", py::arg("data"));
}

}  // namespace fp
