// Guarded calculators: Bollinger, VWAP, Ichimoku, KST and TSI.  Each imports
// pandas_ta afresh (the gate), computes natively, and on any failure logs a
// warning and answers its substitute series.
#include "fp.hpp"

#include "indicators/ta.hpp"

#include <cstdint>
#include <numeric>
#include <vector>
#include <string_view>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::Kind;
using korvane::view;

// Builds the fallback series used when a guarded calculator fails. It is a rolling mean of close
// over w rows, with w passed as both size arguments to roll_mean. The result is indexed by df's
// rows and labelled "close", not with the calculator's own label.
py::object close_mean(py::object df, std::size_t w) {
    const std::size_t n = nrows(df);
    F64Array x = col(df, "close", n);
    return as_series(compute(n, [&](Out o) { ci::roll_mean(view(x), w, w, o); }), df, py::str("close"));
}

// Builds the fallback for the KST and TSI calculators. It is the percent change of close over k
// rows, labelled "close".
py::object close_change(py::object df, std::size_t k) {
    const std::size_t n = nrows(df);
    F64Array x = col(df, "close", n);
    return as_series(compute(n, [&](Out o) { ci::pct_change(view(x), k, o); }), df, py::str("close"));
}

// Turns the exception's value into text for the warning messages.
std::string err(py::error_already_set &e) { return text(e.value()); }

// The band_type type check sits outside the guard, so a non-string raises instead of falling back.
// Order of work: the pandas_ta import gate, then a result computed ahead for this frame, then the
// native bbands. Any ordinary failure along the way leads to the 20-row close mean.
py::object bollinger(py::object self, py::object df, py::object band_type) {
    korvane::require(band_type, Kind::Str, "band_type");
    // Any value other than "upper" selects the lower band, and the warning still shows the value
    // given.
    const bool upper = band_type.cast<std::string>() == "upper";
    try {
        // When pandas_ta is missing, the ImportError is caught below like any other ordinary
        // failure, so the fallback is used.
        import_ta();
        const std::size_t n = nrows(df);
        F64Array x = col(df, "close", n);
        const char *label = upper ? "BBU_20_2.0" : "BBL_20_2.0";
        // Ahead::take empties its slot, so a second call on the same frame computes the band
        // natively.
        if (Ahead *a = ahead_for(df))
            if (auto r = Ahead::take(upper ? a->bb_upper : a->bb_lower)) return as_series(*r, df, py::str(label));
        F64Array up = korvane::new_f64(n), lo = korvane::new_f64(n);
        bool ok;
        {
            // Only the native arrays x, up and lo are touched inside this block, so the GIL can be
            // released.
            py::gil_scoped_release nogil;
            ok = ci::bbands(view(x), 20, 2.0, korvane::mview(up), korvane::mview(lo));
        }
        // A false result from bbands becomes an AttributeError. The catch below handles it, so it
        // ends in the fallback like a library error.
        if (!ok) fail(PyExc_AttributeError, "'NoneType' object has no attribute 'columns'");
        return as_series(upper ? up : lo, df, py::str(label));
    } catch (py::error_already_set &e) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt, skip the fallback
        // and propagate.
        if (!ordinary(e)) throw;
        korvane::log_warning(logger(), "Failed to calculate Bollinger " + band_type.cast<std::string>() +
                                           " band: " + err(e));
    }
    // This runs outside the guard, so a missing or malformed close column raises here.
    return close_mean(df, 20);
}

// Builds daily-anchored VWAP. Each row needs a day key, and the keys group the rows into days. The
// key comes from a DatetimeIndex, from a "timestamp" column, or, when neither exists, from the
// row's own position.
py::object vwap(py::object self, py::object df) {
    try {
        import_ta();
        py::object idx = df.attr("index");
        py::object dti = pd().attr("DatetimeIndex");
        const std::size_t n = nrows(df);
        py::object keys;
        std::vector<std::int64_t> days;
        bool generated = false;
        {
            // Warnings raised by the datetime conversions are silenced only within this block.
            QuietWarnings quiet;
            if (!py::isinstance(idx, dti)) {
                if (df.attr("columns").attr("__contains__")("timestamp").cast<bool>()) {
                    idx = dti(pd().attr("to_datetime")(df[py::str("timestamp")]));
                } else {
                    // one made-up calendar day per row: any rising keys split the
                    // rows the same way as the days' own numbers
                    pd().attr("date_range")("2023-01-01", py::arg("periods") = n, py::arg("freq") = "D");
                    // Setting generated here also skips the to_period key step below.
                    generated = true;
                    days.resize(n);
                    // The keys are 0..n-1, so each row is its own day. For n = 3 the keys are 0,
                    // 1, 2.
                    std::iota(days.begin(), days.end(), std::int64_t{0});
                }
            }
            // to_period("D").asi8 gives one int64 day number per row. ascontiguousarray makes sure
            // the data can be read through a raw pointer.
            if (!generated) keys = np().attr("ascontiguousarray")(idx.attr("to_period")("D").attr("asi8"), "int64");
        }
        F64Array h = col(df, "high", n), l = col(df, "low", n), x = col(df, "close", n), v = col(df, "volume", n);
        py::array_t<std::int64_t> k;
        if (!generated) {
            k = py::array_t<std::int64_t>::ensure(keys);
            // ensure answers null when the conversion fails. The length must equal n, because
            // ci::vwap reads n keys through g. Both cases raise inside the guard and lead to the
            // cumulative fallback.
            if (!k || static_cast<std::size_t>(k.size()) != n) fail(PyExc_ValueError, "VWAP day keys do not match the rows");
        }
        // g points into days or k. Both stay alive until compute returns.
        const std::int64_t *g = generated ? days.data() : k.data();
        return as_series(compute(n, [&](Out o) { ci::vwap(view(h), view(l), view(x), view(v), g, o); }), df,
                         py::str("VWAP_D"));
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        korvane::log_warning(logger(), "Failed to calculate VWAP: " + err(e));
    }
    // The fallback reads the columns again outside the guard and returns an unnamed cumulative
    // VWAP over all rows.
    const std::size_t n = nrows(df);
    F64Array h = col(df, "high", n), l = col(df, "low", n), x = col(df, "close", n), v = col(df, "volume", n);
    return as_series(compute(n, [&](Out o) { ci::vwap_cumulative(view(h), view(l), view(x), view(v), o); }),
                     df);
}

// The component type check sits outside the guard. Only ITS_9, IKS_26 and ISA_9 map to native
// lines, numbered 0 to 2.
py::object ichimoku(py::object self, py::object df, py::object component) {
    korvane::require(component, Kind::Str, "component");
    const std::string comp = component.cast<std::string>();
    try {
        import_ta();
        const std::size_t n = nrows(df);
        F64Array h = col(df, "high", n), l = col(df, "low", n);
        // The result is discarded. The call only makes a missing or mis-sized close column fail
        // inside the guard.
        col(df, "close", n);
        const int line = comp == "ITS_9" ? 0 : comp == "IKS_26" ? 1 : comp == "ISA_9" ? 2 : -1;
        // Results computed ahead are used only for the three known components.
        if (Ahead *a = ahead_for(df); a != nullptr && line >= 0)
            if (auto r = Ahead::take(a->ichimoku[line])) return as_series(*r, df, py::str(comp));
        bool ok = false;
        F64Array r = compute(n, [&](Out o) {
            ok = ci::ichimoku_line(view(h), view(l), line < 0 ? 0 : line, o);
        });
        // This message is raised only when ichimoku_line returns false.
        if (!ok) fail(PyExc_ValueError, "Ichimoku result is tuple but no DataFrame found");
        if (line >= 0) return as_series(r, df, py::str(comp));
        // An unknown component that computed without error, for example "ISB_26", answers the
        // 9-row close mean and logs no warning.
        return close_mean(df, 9);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        korvane::log_warning(logger(), "Failed to calculate ichimoku_" + comp + ": " + err(e));
    }
    // After a failure, IKS_26 falls back to a 26-row mean and every other component to a 9-row
    // mean.
    return close_mean(df, comp == "IKS_26" ? 26 : 9);
}

// Holds the path shared by KST and TSI. The `ahead` pointer-to-member picks which Ahead slot to
// take. `label` names the warning and `name` labels the result. `fallback` is the row count for
// the percent-change fallback.
template <class F>
py::object oscillator(py::object df, const char *label, const char *name, std::size_t fallback, F f,
                      std::optional<F64Array> Ahead::*ahead) {
    try {
        import_ta();
        const std::size_t n = nrows(df);
        F64Array x = col(df, "close", n);
        if (Ahead *a = ahead_for(df))
            if (auto r = Ahead::take(a->*ahead)) return as_series(*r, df, py::str(name));
        bool ok = false;
        F64Array r = compute(n, [&](Out o) { ok = f(view(x), o); });
        // None is returned directly, with no warning and no fallback series.
        if (!ok) return py::none();  // the library yields no result for a short series
        return as_series(r, df, py::str(name));
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        korvane::log_warning(logger(), std::string("Failed to calculate ") + label + ": " + err(e));
    }
    // Reached only after an ordinary failure. The result is the close percent change over
    // `fallback` rows.
    return close_change(df, fallback);
}

py::object kst(py::object self, py::object df) {
    // On failure this answers the 10-row percent change of close.
    return oscillator(df, "kst", "KST_10_15_20_30_10_10_10_15", 10, [](ci::In x, Out o) { return ci::kst(x, o); },
                      &Ahead::kst);
}

py::object tsi(py::object self, py::object df) {
    // Uses spans 13, 25 and 13. On failure it answers the 5-row percent change.
    return oscillator(df, "tsi", "TSI_13_25_13", 5, [](ci::In x, Out o) { return ci::tsi(x, 13, 25, 13, o); },
                      &Ahead::tsi);
}

// The reduced set computed when pandas_ta cannot be imported.
py::object basic(py::object self, py::object md, py::object indicators) {
    // The list type check applies to the argument itself. Its entries are matched with Python's
    // `in`, so unknown names are ignored.
    korvane::require(indicators, Kind::List, "indicators");
    py::object df = copy_frame(md);
    const std::size_t n = nrows(df);
    // The `in` test compares by equality, so a duplicate entry in the list has no extra effect.
    auto wanted = [&](const char *name) { return indicators.attr("__contains__")(name).cast<bool>(); };
    // Columns are added in this fixed order, whatever order the list gives.
    for (const char *name : {"sma_20", "sma_50", "rsi", "macd"}) {
        if (!wanted(name)) continue;
        // Close is read again for each wanted name. Nothing here is guarded, so a missing close
        // column propagates.
        F64Array x = col(df, "close", n);
        const std::string_view nm = name;
        // put replaces an existing column of the same name.
        put(df, name, compute(n, [&](Out o) {
                // Any name that is not sma_20, sma_50 or rsi reaches the last branch. Only "macd"
                // can get there.
                if (nm == "sma_20") ci::roll_mean(view(x), 20, 20, o);
                else if (nm == "sma_50") ci::roll_mean(view(x), 50, 50, o);
                else if (nm == "rsi") ci::basic_rsi(view(x), 14, o);
                else ci::basic_macd(view(x), o);
            }));
    }
    return df;
}

}  // namespace

// Each entry is placed in the class namespace dict, and def adds the leading self argument.
void init_calculators(py::dict &ns) {
    def(ns, "_calculate_bollinger_safe", &bollinger,
        "Bollinger band (20 rows, 2.0 deviations); the 20-row mean of close on failure.", py::arg("df"),
        py::arg("band_type"));
    def(ns, "_calculate_vwap_safe", &vwap, "Daily-anchored VWAP; the cumulative VWAP on failure.", py::arg("df"));
    def(ns, "_calculate_ichimoku_safe", &ichimoku,
        "Calculate Ichimoku components safely.", py::arg("df"), py::arg("component"));
    def(ns, "_calculate_kst_safe", &kst, "Calculate KST safely.", py::arg("df"));
    def(ns, "_calculate_tsi_safe", &tsi, "Calculate TSI safely.", py::arg("df"));
    def(ns, "_calculate_basic_indicators", &basic, "sma_20, sma_50, rsi and macd from plain rolling and EWM means.",
        py::arg("market_data"), py::arg("indicators"));
}

}  // namespace fp
