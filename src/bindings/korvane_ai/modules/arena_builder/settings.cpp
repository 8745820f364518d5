// Configuration -> the plain settings maps that the trading environment and
// the feature pipeline take, and the caller's arrays -> one bar frame.
#include "arena.hpp"

namespace korvane::arena_builder {
namespace {

// Each key is copied from the configuration's trading section and then from its get(), so any key
// that get() returns overrides the trading value.
const char *const kEnvKeys[] = {"max_episode_steps", "initial_balance", "max_positions",      "commission_rate",
                                "slippage",          "stop_loss",       "take_profit",        "leverage",
                                "margin_requirement", "max_drawdown",   "var_confidence",     "max_correlation",
                                "position_sizing",   "risk_per_trade",  "market_impact",      "impact_factor",
                                "state_dim",         "action_dim"};
const char *const kPipelineKeys[] = {"min_data_length", "enable_advanced_features", "enable_market_regime",
                                     "enable_statistical_features"};
// Order matters: a (rows, 5) array is read in this column order, and with_raw_prices treats the
// first four entries as prices.
const char *const kBars[] = {"open", "high", "low", "close", "volume"};

// nullptr when the configuration is a mapping (handled by the caller)
template <size_t N>
py::object settings_from(py::object config, const char *const (&keys)[N], bool with_trading) {
    // A falsy configuration yields an empty settings map.
    if (!py::bool_(config)) return py::dict();
    // An exact dict is returned as the same object, not a copy.
    if (PyDict_CheckExact(config.ptr())) return config;
    if (py::isinstance(config, imp("collections.abc").attr("Mapping"))) return builtin("dict")(config);
    py::dict out;
    py::object trading = with_trading ? py::getattr(config, "trading", py::none()) : py::none();
    if (!trading.is_none())
        for (const char *k : keys)
            if (py::hasattr(trading, k)) out[k] = trading.attr(k);
    // A fresh object() sentinel tells a missing key apart from a stored None. For example,
    // trading.leverage of 2 and get('leverage') returning 5 give leverage 5.
    py::object get = py::getattr(config, "get", py::none());
    if (PyCallable_Check(get.ptr())) {
        py::object missing = builtin("object")();
        for (const char *k : keys) {
            py::object v = get(k, missing);
            if (!v.is(missing)) out[k] = v;
        }
    }
    return out;
}

std::string shape_text(py::handle a) { return str_of(a.attr("shape")); }

}  // namespace

py::object environment_settings(py::object config) { return settings_from(config, kEnvKeys, true); }
py::object preprocessor_settings(py::object config) { return settings_from(config, kPipelineKeys, false); }

py::object bar_frame(py::object ohlcv, py::object indicators) {
    py::object pd = imp("pandas"), np = imp("numpy");
    py::list bars;
    for (const char *c : kBars) bars.append(c);
    py::object frame;
    if (py::isinstance(ohlcv, pd.attr("DataFrame"))) {
        py::list missing;
        for (const char *c : kBars)
            if (!ohlcv.attr("columns").contains(c)) missing.append(c);
        if (py::len(missing)) throw py::value_error("ohlcv is missing the columns " + str_of(missing));
        // Only the five bar columns are kept, in kBars order and as float64; any other columns of
        // ohlcv are dropped.
        frame = ohlcv[bars].attr("astype")("float64");
    } else {
        py::object a = np.attr("asarray")(ohlcv, py::arg("dtype") = "float64");
        // Shape (100, 5) passes; (100, 6) or a 1-d array is rejected.
        if (a.attr("ndim").cast<int>() != 2 || a.attr("shape")[py::int_(1)].cast<long>() != 5)
            throw py::value_error("ohlcv must be a (rows, 5) array of open, high, low, close, volume; got shape " +
                                  shape_text(a));
        frame = pd.attr("DataFrame")(a, py::arg("columns") = bars);
    }
    if (indicators.is_none()) return frame;

    long rows = py::len(frame);
    py::list names, columns;
    if (py::isinstance(indicators, pd.attr("DataFrame"))) {
        for (auto c : indicators.attr("columns")) {
            py::str name(c);
            // Column names are compared as strings, so an indicator named 'close' is refused
            // rather than overwriting the bar.
            if (bars.contains(name)) throw py::value_error("indicator column " + str_of(repr(name)) + " clashes with a bar column");
            names.append(name);
            columns.append(indicators[c].attr("to_numpy")());
        }
    } else {
        py::object a = np.attr("asarray")(indicators, py::arg("dtype") = "float64");
        // A 1-d indicator becomes a single column, so shape (100,) turns into (100, 1) and is
        // named indicator_0.
        if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
        if (a.attr("ndim").cast<int>() != 2)
            throw py::value_error("indicators must be a (rows, k) array; got shape " + shape_text(a));
        long k = a.attr("shape")[py::int_(1)].cast<long>();
        for (long i = 0; i < k; ++i) {
            names.append("indicator_" + std::to_string(i));
            columns.append(a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
        }
    }
    // The row check uses len() of the caller's indicators, which is the first dimension for an
    // array.
    long ind_rows = py::len(indicators);
    if (ind_rows != rows)
        throw py::value_error("indicators must have one row per bar: got " + std::to_string(ind_rows) + " rows for " +
                              std::to_string(rows) + " bars");
    frame = frame.attr("copy")();
    // Values are assigned from numpy arrays, so a frame's own index is ignored and rows line up by
    // position.
    for (size_t i = 0; i < py::len(names); ++i) frame.attr("__setitem__")(names[i], columns[i]);
    return frame;
}

py::object with_raw_prices(py::object preprocessor, py::object features) {
    py::list price, volume;
    for (int i = 0; i < 4; ++i) price.append(kBars[i]);
    volume.append("volume");
    // inverse_transform receives the four price columns with kind "price" and volume with kind
    // "volume"; its results are indexed positionally as 2-d arrays.
    py::object p = preprocessor.attr("inverse_transform")(features[price], "price");
    py::object v = preprocessor.attr("inverse_transform")(features[volume], "volume");
    // Writing into a copy leaves the preprocessed feature frame unchanged.
    py::object out = features.attr("copy")();
    auto all = py::slice(py::none(), py::none(), py::none());
    for (int i = 0; i < 4; ++i) out.attr("__setitem__")(kBars[i], p[py::make_tuple(all, i)]);
    out.attr("__setitem__")("volume", v[py::make_tuple(all, 0)]);
    return out;
}

}  // namespace korvane::arena_builder
