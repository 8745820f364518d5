// The indicator table: 31 named entries served by native kernels, behind the
// pandas_ta import gate (the basic set used without the library is in calculators.cpp).
#include "fp.hpp"

#include "indicators/parallel.hpp"
#include "indicators/ta.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>
#include <string_view>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::Kind;
using korvane::view;

// What a missing library result does when an entry picks a column from it.
[[noreturn]] void no_table() { fail(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

using Cols = std::vector<ci::In>;
using Kernel = bool (*)(const Cols &, Out, std::size_t);

// An entry: a calculator method of the instance (with its argument), or a
// native kernel over named columns; `pick` entries take one column of the
// library's result, so no result is an error rather than an empty column.
struct Entry {
    const char *method = nullptr, *arg = nullptr;
    std::vector<const char *> cols;
    Kernel kernel = nullptr;
    bool pick = false;
};

bool k_rsi(const Cols &c, Out o, std::size_t w) { return ci::rsi(c[0], w, o); }
bool k_macd(const Cols &c, Out o, std::size_t) { return ci::macd(c[0], 12, 26, 9, o); }
template <std::size_t N> bool k_sma(const Cols &c, Out o, std::size_t) { return ci::sma(c[0], N, o); }
template <std::size_t N> bool k_ema(const Cols &c, Out o, std::size_t) { return ci::ema(c[0], N, o); }
template <bool D> bool k_stoch(const Cols &c, Out o, std::size_t) {
    std::vector<double> other(c[2].size());
    return D ? ci::stoch(c[0], c[1], c[2], 14, 3, 3, other, o) : ci::stoch(c[0], c[1], c[2], 14, 3, 3, o, other);
}
bool k_willr(const Cols &c, Out o, std::size_t) { return ci::willr(c[0], c[1], c[2], 14, o); }
bool k_cci(const Cols &c, Out o, std::size_t) { return ci::cci(c[0], c[1], c[2], 14, 0.015, o); }
bool k_atr(const Cols &c, Out o, std::size_t) { return ci::atr(c[0], c[1], c[2], 14, o); }
bool k_adx(const Cols &c, Out o, std::size_t) { return ci::adx(c[0], c[1], c[2], 14, o); }
bool k_obv(const Cols &c, Out o, std::size_t) { ci::obv(c[0], c[1], o); return true; }
bool k_supertrend(const Cols &c, Out o, std::size_t) { return ci::supertrend(c[0], c[1], c[2], 7, 3.0, o); }
bool k_uo(const Cols &c, Out o, std::size_t) { return ci::uo(c[0], c[1], c[2], o); }
bool k_mfi(const Cols &c, Out o, std::size_t) { return ci::mfi(c[0], c[1], c[2], c[3], 14, o); }
bool k_ad(const Cols &c, Out o, std::size_t) { ci::ad(c[0], c[1], c[2], c[3], o); return true; }

Entry calc(const char *method, const char *arg = nullptr) { return Entry{method, arg, {}, nullptr, false}; }
Entry close(Kernel k, bool pick = false) { return Entry{nullptr, nullptr, {"close"}, k, pick}; }
Entry hlc(Kernel k, bool pick) { return Entry{nullptr, nullptr, {"high", "low", "close"}, k, pick}; }
Entry hlcv(Kernel k) { return Entry{nullptr, nullptr, {"high", "low", "close", "volume"}, k, false}; }
Entry cv(Kernel k) { return Entry{nullptr, nullptr, {"close", "volume"}, k, false}; }

const std::vector<std::pair<std::string_view, Entry>> &table() {
    static const auto *t = new std::vector<std::pair<std::string_view, Entry>>{
        {"rsi", close(k_rsi)},
        {"macd", close(k_macd, true)},
        {"bollinger_hband", calc("_calculate_bollinger_safe", "upper")},
        {"bollinger_lband", calc("_calculate_bollinger_safe", "lower")},
        {"bollinger_upper", calc("_calculate_bollinger_safe", "upper")},
        {"bollinger_lower", calc("_calculate_bollinger_safe", "lower")},
        {"sma_20", close(k_sma<20>)},
        {"sma_50", close(k_sma<50>)},
        {"ema_12", close(k_ema<12>)},
        {"ema_26", close(k_ema<26>)},
        {"ema_20", close(k_ema<20>)},
        {"stoch_k", hlc(k_stoch<false>, true)},
        {"stoch_d", hlc(k_stoch<true>, true)},
        {"stochastic_k", hlc(k_stoch<false>, true)},
        {"stochastic_d", hlc(k_stoch<true>, true)},
        {"williams_r", hlc(k_willr, false)},
        {"cci", hlc(k_cci, false)},
        {"atr", hlc(k_atr, false)},
        {"adx", hlc(k_adx, true)},
        {"obv", cv(k_obv)},
        {"vwap", calc("_calculate_vwap_safe")},
        {"supertrend", hlc(k_supertrend, true)},
        {"ichimoku_tenkan", calc("_calculate_ichimoku_safe", "ITS_9")},
        {"ichimoku_kijun", calc("_calculate_ichimoku_safe", "IKS_26")},
        {"ichimoku_senkou_a", calc("_calculate_ichimoku_safe", "ISA_9")},
        {"kst", calc("_calculate_kst_safe")},
        {"tsi", calc("_calculate_tsi_safe")},
        {"ultimate_oscillator", hlc(k_uo, false)},
        {"money_flow_index", hlcv(k_mfi)},
        {"on_balance_volume", cv(k_obv)},
        {"accumulation_distribution", hlcv(k_ad)},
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

struct Ctx {
    py::object self, df;
    std::size_t n, short_window;
};

// A native entry's inputs and output, read and sized with the GIL held.
struct Job {
    std::vector<F64Array> in;
    F64Array out;
    bool ok = false;
    void run(const Entry &e, std::size_t w) {
        Cols c;
        for (auto &a : in) c.push_back(korvane::view(a));
        ok = e.kernel(c, korvane::mview(out), w);
    }
};

Job prepare(const Entry &e, Ctx &c) {
    Job j;
    for (const char *name : e.cols) j.in.push_back(col(c.df, name, c.n));
    j.out = korvane::new_f64(c.n);
    return j;
}

py::object finish(const Entry &e, Job &j, Ctx &c) {
    if (j.ok) return j.out;
    if (e.pick) no_table();
    return nan_column(c.n);
}

py::object call(const Entry &e, Ctx &c) {
    if (e.method) return e.arg ? c.self.attr(e.method)(c.df, e.arg) : c.self.attr(e.method)(c.df);
    Job j = prepare(e, c);
    {
        py::gil_scoped_release nogil;
        j.run(e, c.short_window);
    }
    return finish(e, j, c);
}

void store(Ctx &c, py::handle name, py::object result) {
    put(c.df, name, result.is_none() ? py::object(nan_column(c.n)) : result);
    korvane::log_debug(logger(), "Calculated " + text(name));
}

void failed(py::handle name, py::error_already_set &e) {
    korvane::log_warning(logger(), "Failed to calculate " + text(name) + ": " + text(e.value()));
}

// The walk one name at a time.
void walk(Ctx &c, py::object indicators) {
    for (py::handle name : py::iter(indicators)) {
        const Entry *entry = lookup(name);
        if (entry == nullptr) {
            korvane::log_warning(logger(), "Unknown indicator: " + text(name));
            continue;
        }
        try {
            store(c, name, call(*entry, c));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            failed(name, e);
        }
    }
}

// The native work of the guarded calculators the names ask for (Bollinger
// bands once for both, the Ichimoku lines from two shared midprices, KST,
// TSI), done side by side with the entries; the calculators take the results
// at their turn and still read their columns, log and fail as before.
struct AheadWork {
    F64Array close, high, low;
    bool bands = false, ichimoku = false, kst = false, tsi = false;
    std::atomic<bool> bands_ok{false}, kst_ok{false}, tsi_ok{false};
};

void plan_ahead(Ctx &c, const std::vector<std::string_view> &methods, Ahead &a, AheadWork &w,
                std::vector<std::function<void()>> &jobs) {
    a.df = c.df;
    for (auto m : methods) {
        w.bands |= m == "_calculate_bollinger_safe";
        w.ichimoku |= m == "_calculate_ichimoku_safe";
        w.kst |= m == "_calculate_kst_safe";
        w.tsi |= m == "_calculate_tsi_safe";
    }
    w.ichimoku &= c.n >= 52;  // shorter: no lines (the calculator answers its substitute)
    try {
        if (w.bands || w.kst || w.tsi) w.close = col(c.df, "close", c.n);
        if (w.ichimoku) w.high = col(c.df, "high", c.n), w.low = col(c.df, "low", c.n);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        w.bands = w.ichimoku = w.kst = w.tsi = false;  // the calculators meet the error themselves
        return;
    }
    auto fresh = [&](std::optional<F64Array> &slot) { slot = korvane::new_f64(c.n); return korvane::mview(*slot); };
    if (w.bands)
        jobs.push_back([&w, x = view(w.close), up = fresh(a.bb_upper), lo = fresh(a.bb_lower)] {
            w.bands_ok = ci::bbands(x, 20, 2.0, up, lo);
        });
    if (w.ichimoku) {
        const auto h = view(w.high), l = view(w.low);
        jobs.push_back([h, l, o = fresh(a.ichimoku[0])] { ci::midprice(h, l, 9, o); });
        jobs.push_back([h, l, o = fresh(a.ichimoku[1])] { ci::midprice(h, l, 26, o); });
        fresh(a.ichimoku[2]);
    }
    if (w.kst) jobs.push_back([&w, x = view(w.close), o = fresh(a.kst)] { w.kst_ok = ci::kst(x, o); });
    if (w.tsi) jobs.push_back([&w, x = view(w.close), o = fresh(a.tsi)] { w.tsi_ok = ci::tsi(x, 13, 25, 13, o); });
}

void finish_ahead(Ahead &a, AheadWork &w) {
    if (!w.bands_ok) a.bb_upper.reset(), a.bb_lower.reset();
    if (!w.kst_ok) a.kst.reset();
    if (!w.tsi_ok) a.tsi.reset();
    if (w.ichimoku) ci::ichimoku_span_a(view(*a.ichimoku[0]), view(*a.ichimoku[1]), korvane::mview(*a.ichimoku[2]));
}

// The same walk for the class's own methods: the native entries read their
// columns first, then run side by side, then every name is finished in
// order (calculators called at their turn), so columns, logs and errors come
// out as from the plain walk.
void walk_together(Ctx &c, py::object indicators) {
    struct Item {
        py::object name;
        const Entry *entry = nullptr;
        Job job;
        std::optional<py::error_already_set> error;
    };
    std::vector<Item> items;
    std::optional<py::error_already_set> stop;  // raised once the names before it are done
    for (py::handle name : py::iter(indicators)) {
        Item it{py::reinterpret_borrow<py::object>(name)};
        try {
            it.entry = lookup(name);
            if (it.entry && !it.entry->method) it.job = prepare(*it.entry, c);
        } catch (py::error_already_set &e) {
            if (!it.entry || !ordinary(e)) {
                stop = e;
                break;
            }
            it.error = e;
        }
        items.push_back(std::move(it));
    }
    std::vector<std::function<void()>> jobs;
    for (auto &it : items)
        if (it.entry && !it.entry->method && !it.error)
            jobs.push_back([&c, e = it.entry, j = &it.job] { j->run(*e, c.short_window); });
    std::vector<std::string_view> methods;
    for (auto &it : items)
        if (it.entry && it.entry->method) methods.push_back(it.entry->method);
    Ahead ahead;
    AheadWork work;
    plan_ahead(c, methods, ahead, work, jobs);
    {
        py::gil_scoped_release nogil;
        ci::parallel_for(jobs.size(), jobs.size() * c.n, [&](std::size_t i) { jobs[i](); });
    }
    finish_ahead(ahead, work);
    AheadScope scope(&ahead);
    for (auto &it : items) {
        if (it.entry == nullptr) {
            korvane::log_warning(logger(), "Unknown indicator: " + text(it.name));
            continue;
        }
        try {
            if (it.error) throw *it.error;
            store(c, it.name, it.entry->method ? call(*it.entry, c) : finish(*it.entry, it.job, c));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            failed(it.name, e);
        }
        it.job = Job();  // inputs and output go as soon as they are stored
    }
    if (stop) throw *stop;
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
    if (own_methods(self))
        walk_together(ctx, indicators);
    else
        walk(ctx, indicators);
    return df;
}

}  // namespace

void init_gauges(py::dict &ns) {
    def(ns, "_calculate_adaptive_gauges", &gauges,
        "Compute the named indicators into a copy of the frame (basic set when pandas_ta is absent).",
        py::arg("market_data"), py::arg("indicators"));
}

}  // namespace fp
