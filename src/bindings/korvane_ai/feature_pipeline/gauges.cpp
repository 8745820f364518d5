// The indicator table: 31 named entries served by native kernels, behind the
// pandas_ta import gate (the basic set used without the library is in calculators.cpp).
#include "fp.hpp"

#include "indicators/ta.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::Kind;
using korvane::view;

// What a missing library result does when an entry picks a column from it.
[[noreturn]] void no_table() { fail(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

struct Ctx {
    py::object self, df;
    std::size_t n, short_window;
};

using Entry = std::function<py::object(Ctx &)>;

// Whole-result entries: no result (series too short) stores an all-missing column.
py::object or_nan(bool ok, F64Array &a, std::size_t n) { return ok ? py::object(a) : py::object(nan_column(n)); }

py::object close_entry(Ctx &c, const std::function<bool(ci::In, Out)> &f) {
    F64Array x = col(c.df, "close", c.n);
    bool ok = false;
    F64Array r = compute(c.n, [&](Out o) { ok = f(view(x), o); });
    return or_nan(ok, r, c.n);
}

py::object hlc_entry(Ctx &c, bool pick, const std::function<bool(ci::In, ci::In, ci::In, Out)> &f) {
    F64Array h = col(c.df, "high", c.n), l = col(c.df, "low", c.n), x = col(c.df, "close", c.n);
    bool ok = false;
    F64Array r = compute(c.n, [&](Out o) { ok = f(view(h), view(l), view(x), o); });
    if (!ok && pick) no_table();
    return or_nan(ok, r, c.n);
}

py::object stoch_entry(Ctx &c, bool d_line) {
    return hlc_entry(c, true, [d_line](ci::In h, ci::In l, ci::In x, Out o) {
        std::vector<double> other(x.size());
        return d_line ? ci::stoch(h, l, x, 14, 3, 3, other, o) : ci::stoch(h, l, x, 14, 3, 3, o, other);
    });
}

py::object obv_entry(Ctx &c) {
    F64Array x = col(c.df, "close", c.n), v = col(c.df, "volume", c.n);
    return compute(c.n, [&](Out o) { ci::obv(view(x), view(v), o); });
}

py::object hlcv_entry(Ctx &c, const std::function<bool(ci::In, ci::In, ci::In, ci::In, Out)> &f) {
    F64Array h = col(c.df, "high", c.n), l = col(c.df, "low", c.n), x = col(c.df, "close", c.n), v = col(c.df, "volume", c.n);
    bool ok = false;
    F64Array r = compute(c.n, [&](Out o) { ok = f(view(h), view(l), view(x), view(v), o); });
    return or_nan(ok, r, c.n);
}

py::object calc(Ctx &c, const char *method) { return c.self.attr(method)(c.df); }
py::object calc(Ctx &c, const char *method, const char *arg) { return c.self.attr(method)(c.df, arg); }

const std::vector<std::pair<std::string_view, Entry>> &table() {
    static const auto *t = new std::vector<std::pair<std::string_view, Entry>>{
        {"rsi", [](Ctx &c) { return close_entry(c, [&](ci::In x, Out o) { return ci::rsi(x, c.short_window, o); }); }},
        {"macd",
         [](Ctx &c) {
             F64Array x = col(c.df, "close", c.n);
             bool ok = false;
             F64Array r = compute(c.n, [&](Out o) { ok = ci::macd(view(x), 12, 26, 9, o); });
             if (!ok) no_table();
             return py::object(r);
         }},
        {"bollinger_hband", [](Ctx &c) { return calc(c, "_calculate_bollinger_safe", "upper"); }},
        {"bollinger_lband", [](Ctx &c) { return calc(c, "_calculate_bollinger_safe", "lower"); }},
        {"bollinger_upper", [](Ctx &c) { return calc(c, "_calculate_bollinger_safe", "upper"); }},
        {"bollinger_lower", [](Ctx &c) { return calc(c, "_calculate_bollinger_safe", "lower"); }},
        {"sma_20", [](Ctx &c) { return close_entry(c, [](ci::In x, Out o) { return ci::sma(x, 20, o); }); }},
        {"sma_50", [](Ctx &c) { return close_entry(c, [](ci::In x, Out o) { return ci::sma(x, 50, o); }); }},
        {"ema_12", [](Ctx &c) { return close_entry(c, [](ci::In x, Out o) { return ci::ema(x, 12, o); }); }},
        {"ema_26", [](Ctx &c) { return close_entry(c, [](ci::In x, Out o) { return ci::ema(x, 26, o); }); }},
        {"ema_20", [](Ctx &c) { return close_entry(c, [](ci::In x, Out o) { return ci::ema(x, 20, o); }); }},
        {"stoch_k", [](Ctx &c) { return stoch_entry(c, false); }},
        {"stoch_d", [](Ctx &c) { return stoch_entry(c, true); }},
        {"stochastic_k", [](Ctx &c) { return stoch_entry(c, false); }},
        {"stochastic_d", [](Ctx &c) { return stoch_entry(c, true); }},
        {"williams_r",
         [](Ctx &c) {
             return hlc_entry(c, false, [](ci::In h, ci::In l, ci::In x, Out o) { return ci::willr(h, l, x, 14, o); });
         }},
        {"cci",
         [](Ctx &c) {
             return hlc_entry(c, false,
                              [](ci::In h, ci::In l, ci::In x, Out o) { return ci::cci(h, l, x, 14, 0.015, o); });
         }},
        {"atr",
         [](Ctx &c) {
             return hlc_entry(c, false, [](ci::In h, ci::In l, ci::In x, Out o) { return ci::atr(h, l, x, 14, o); });
         }},
        {"adx",
         [](Ctx &c) {
             return hlc_entry(c, true, [](ci::In h, ci::In l, ci::In x, Out o) { return ci::adx(h, l, x, 14, o); });
         }},
        {"obv", [](Ctx &c) { return obv_entry(c); }},
        {"vwap", [](Ctx &c) { return calc(c, "_calculate_vwap_safe"); }},
        {"supertrend",
         [](Ctx &c) {
             return hlc_entry(c, true,
                              [](ci::In h, ci::In l, ci::In x, Out o) { return ci::supertrend(h, l, x, 7, 3.0, o); });
         }},
        {"ichimoku_tenkan", [](Ctx &c) { return calc(c, "_calculate_ichimoku_safe", "ITS_9"); }},
        {"ichimoku_kijun", [](Ctx &c) { return calc(c, "_calculate_ichimoku_safe", "IKS_26"); }},
        {"ichimoku_senkou_a", [](Ctx &c) { return calc(c, "_calculate_ichimoku_safe", "ISA_9"); }},
        {"kst", [](Ctx &c) { return calc(c, "_calculate_kst_safe"); }},
        {"tsi", [](Ctx &c) { return calc(c, "_calculate_tsi_safe"); }},
        {"ultimate_oscillator",
         [](Ctx &c) { return hlc_entry(c, false, [](ci::In h, ci::In l, ci::In x, Out o) { return ci::uo(h, l, x, o); }); }},
        {"money_flow_index",
         [](Ctx &c) {
             return hlcv_entry(c, [](ci::In h, ci::In l, ci::In x, ci::In v, Out o) { return ci::mfi(h, l, x, v, 14, o); });
         }},
        {"on_balance_volume", [](Ctx &c) { return obv_entry(c); }},
        {"accumulation_distribution",
         [](Ctx &c) {
             return hlcv_entry(c, [](ci::In h, ci::In l, ci::In x, ci::In v, Out o) {
                 ci::ad(h, l, x, v, o);
                 return true;
             });
         }},
    };
    return *t;
}

// Text subtypes (numpy.str_ from an array of names) match as a dict lookup would.
const Entry *lookup(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        (void)py::hash(name);  // an unhashable name fails as a map lookup would
        return nullptr;
    }
    const std::string key = name.cast<std::string>();
    for (const auto &[k, e] : table())
        if (k == key) return &e;
    return nullptr;
}

py::object gauges(py::object self, py::object md, py::object indicators) {
    korvane::require(indicators, Kind::List, "indicators");
    py::object df = copy_frame(md);
    try {
        import_ta();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        korvane::log_warning(logger(), "pandas_ta not available, using basic indicators");
        return self.attr("_calculate_basic_indicators")(df, indicators);
    }
    const std::size_t n = nrows(md);
    Ctx ctx{self, df, n, std::max<std::size_t>(5, std::min<std::size_t>(20, n / 10))};
    QuietWarnings quiet;
    for (py::handle name : py::iter(indicators)) {
        const Entry *entry = lookup(name);
        if (entry == nullptr) {
            korvane::log_warning(logger(), "Unknown indicator: " + text(name));
            continue;
        }
        try {
            py::object result = (*entry)(ctx);
            put(df, name, result.is_none() ? py::object(nan_column(n)) : result);
            korvane::log_debug(logger(), "Calculated " + text(name));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            korvane::log_warning(logger(), "Failed to calculate " + text(name) + ": " + text(e.value()));
        }
    }
    return df;
}

}  // namespace

void init_gauges(py::dict &ns) {
    def(ns, "_calculate_adaptive_gauges", &gauges,
        "Compute the named indicators into a copy of the frame (basic set when pandas_ta is absent).",
        py::arg("market_data"), py::arg("indicators"));
}

}  // namespace fp
