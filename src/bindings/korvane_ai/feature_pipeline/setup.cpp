// Construction, scaler bookkeeping and feature importance.
#include "fp.hpp"

#include "indicators/features.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::Kind;

// The twenty default indicator names. `init` copies them into a new Python list for each instance,
// so one preprocessor editing its `default_indicators` leaves every other one untouched.
const char *const kDefaultIndicators[] = {
    "rsi",  "macd",   "bollinger_hband", "bollinger_lband", "sma_20",          "sma_50",         "ema_12",
    "ema_26", "stoch_k", "stoch_d",       "williams_r",      "cci",             "atr",            "adx",
    "obv",  "vwap",   "supertrend",      "ichimoku_tenkan", "ichimoku_kijun", "ichimoku_senkou_a"};

void init(py::object self, py::object config) {
    korvane::require(config, Kind::Dict, "config", true);
    // Both None and an empty mapping become a new empty dict, so `self.config` is never None. A
    // non-empty dict is borrowed, so the caller's dict object itself is stored and later edits to
    // it show through.
    py::dict cfg = (config.is_none() || py::len(config) == 0) ? py::dict() : py::reinterpret_borrow<py::dict>(config);
    self.attr("config") = cfg;
    // A missing key gives 50. Whatever value the config holds is stored unchecked.
    self.attr("min_data_length") = cfg.attr("get")("min_data_length", 50);
    // The scaler maps live in the instance `__dict__` under private names and are reached through
    // the `feature_scalers` property. `_scalers_shared` starts False, so `store_scaler` may keep
    // fits as pending records until the map is first read.
    py::dict state = self.attr("__dict__");
    state["_feature_scalers"] = py::dict();
    state["_scaler_fits"] = py::dict();
    state["_scalers_shared"] = false;
    self.attr("custom_indicators") = py::dict();
    self.attr("market_regime_detector") = py::none();
    py::list names;
    for (const char *n : kDefaultIndicators) names.append(n);
    self.attr("default_indicators") = names;
    // Each of the three flags is True unless the config sets it.
    for (const char *key : {"enable_advanced_features", "enable_market_regime", "enable_statistical_features"})
        self.attr(key) = cfg.attr("get")(key, true);
    korvane::log_info(logger(), "DataPreprocessor initialized successfully");
}

// A missing state key is reported as an AttributeError naming `feature_scalers`, whichever private
// name was asked for. A subclass that skipped `__init__` therefore sees the error a missing
// attribute would give.
py::dict scaler_state(py::handle self, const char *name) {
    py::dict state = self.attr("__dict__");
    if (!state.contains(name))
        throw py::attribute_error("'" + py::type::of(self).attr("__name__").cast<std::string>() +
                                  "' object has no attribute 'feature_scalers'");
    return state[name];
}

// The map as callers see it: pending fits become scaler objects, and from
// now on (the caller may hold the map) every fit is stored as an object.
py::dict scalers_get(py::object self) {
    // Each pending fit record is built into a scaler and written over the None placeholder that
    // `store_scaler` left under its key. Because the key was inserted at first fit, the dict keeps
    // first-fit order.
    py::dict real = scaler_state(self, "_feature_scalers"), pending = scaler_state(self, "_scaler_fits");
    for (auto kv : pending) real[kv.first] = build_scaler(kv.second);
    pending.clear();
    // From here on, `store_scaler` builds every new fit at once, since the caller may now hold
    // this very dict.
    self.attr("__dict__")["_scalers_shared"] = true;
    return real;
}

// The setter replaces the map outright, drops any pending fits, and marks the map shared so later
// fits are built straight into the new map.
void scalers_set(py::object self, py::object value) {
    py::dict state = self.attr("__dict__");
    state["_feature_scalers"] = value;
    state["_scaler_fits"] = py::dict();
    state["_scalers_shared"] = true;
}

// Names come from the real map, so a group still waiting as a pending fit is listed under its None
// placeholder. Nothing is built by this call.
py::list feature_names(py::object self) { return py::list(scaler_state(self, "_feature_scalers").attr("keys")()); }

}  // namespace

// Either a ready scaler or, when `scaler` is None, a fit record to build later. When the map is
// not shared, the build is deferred until `feature_scalers` is read.
void store_scaler(py::handle self, const char *key, py::object scaler, py::object record) {
    py::dict state = self.attr("__dict__");
    // Without the private maps, the write goes through the `feature_scalers` attribute with a
    // built scaler, so no placeholder or pending record is used.
    if (!state.contains("_feature_scalers") || !state.contains("_scaler_fits")) {
        // a subclass that skipped __init__, or a map set some other way
        self.attr("feature_scalers")[py::str(key)] = scaler.is_none() ? build_scaler(record) : scaler;
        return;
    }
    py::dict real = state["_feature_scalers"], pending = state["_scaler_fits"];
    // A missing flag counts as shared, which means scalers are built eagerly.
    const bool shared = py::bool_(state.attr("get")("_scalers_shared", true));
    py::str k(key);
    if (scaler.is_none() && shared) scaler = build_scaler(record);
    if (scaler.is_none()) {
        // The placeholder reserves the key's position, so a later build keeps first-fit order.
        if (!real.contains(k)) real[k] = py::none();  // holds the key's place until built
        pending[k] = record;
    } else {
        // A ready scaler supersedes any pending record for the same key, so a later read cannot
        // replace it with the older fit.
        if (pending.contains(k)) pending.attr("pop")(k);
        real[k] = scaler;
    }
}

namespace {

// The columns each group's scaler was fitted on. Price uses `kPriceColumns` and volume uses the
// single "volume" column. Any other group needs `feature_names_in_`, which scikit-learn records
// only when a scaler was fitted on named columns.
py::list group_columns(py::handle scalers, const std::string &group) {
    py::list cols;
    if (group == "price") {
        for (const char *c : kPriceColumns) cols.append(c);
    } else if (group == "volume") {
        cols.append("volume");
    } else {
        py::object sc = scalers[py::str(group)];
        if (!py::hasattr(sc, "feature_names_in_"))
            fail(PyExc_ValueError, "No column names recorded for " + group + "; use feature_type '" + group + "'");
        cols = py::list(sc.attr("feature_names_in_"));
    }
    return cols;
}

py::object inverse_transform(py::object self, py::object data, py::object feature_type) {
    // `feature_type` is checked before the property is read, because that read builds every
    // pending scaler.
    korvane::require(feature_type, Kind::Str, "feature_type");
    const std::string ft = feature_type.cast<std::string>();
    if (ft != "price" && ft != "volume" && ft != "indicators" && ft != "all")
        fail(PyExc_ValueError, "feature_type must be 'price', 'volume', 'indicators', or 'all'");
    py::dict scalers = self.attr("feature_scalers");  // built on this read
    if (ft != "all") {
        // For example, asking for 'indicators' before any indicator fit raises ValueError rather
        // than KeyError.
        if (!scalers.contains(feature_type)) fail(PyExc_ValueError, "No scaler found for " + ft);
        return scalers[feature_type].attr("inverse_transform")(data);
    }
    // "all": a frame holding the scaled groups' columns; each stored group is
    // turned back by its own scaler, every other column passes unchanged.
    if (py::len(scalers) == 0) fail(PyExc_ValueError, "No scaler found for all");
    if (!py::isinstance(data, pd().attr("DataFrame")))
        fail(PyExc_TypeError, "feature_type 'all' needs a pandas DataFrame holding the scaled columns");
    py::object out = copy_frame(data);
    // Groups are taken in map order. Each one reads its columns from `out` and writes the inverted
    // values back into it.
    for (auto kv : scalers) {
        py::list cols = group_columns(scalers, kv.first.cast<std::string>());
        py::object back = kv.second.attr("inverse_transform")(out[cols]);
        // `back` is a positional array, so its column j belongs to `cols[j]`. It is written to
        // `out` under that name.
        for (std::size_t j = 0; j < py::len(cols); ++j)
            put(out, cols[j], back[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
    }
    return out;
}

py::dict feature_importance(py::object self, py::object data) {
    const std::size_t n = nrows(data);
    F64Array c = korvane::column(data, "close", n);
    // The target for each row is |close.pct_change()|, with the same length as the frame.
    F64Array changes = compute(static_cast<std::size_t>(c.size()), [&](Out pc) {
        ci::pct_change(korvane::view(c), 1, pc);
        for (double &v : pc) v = std::fabs(v);
    });
    py::object pc_series = as_series(changes, data);
    std::vector<std::pair<py::object, double>> scores;
    // OHLCV columns are skipped. Every other column gets a score, 0 when it cannot be correlated.
    py::object skip = py::make_tuple("open", "high", "low", "close", "volume");
    for (py::handle label : data.attr("columns")) {
        if (skip.attr("__contains__")(label).cast<bool>()) continue;
        double score = 0.0;
        try {
            py::object column = data[label];
            std::string kind = text(column.attr("dtype").attr("kind"));
            double corr;
            // Signed, unsigned and float columns are read as float64 and correlated in C++. Any
            // other dtype falls back to pandas `corr` against the index-aligned change series.
            if (kind == "f" || kind == "i" || kind == "u") {
                F64Array x = korvane::column(data, label, n);
                corr = ci::pearson_pairwise(korvane::view(x), korvane::view(changes));
            } else {
                corr = column.attr("corr")(pc_series).cast<double>();
            }
            corr = std::fabs(corr);
            // A NaN correlation scores 0 instead of sorting unpredictably.
            score = std::isnan(corr) ? 0.0 : corr;
        } catch (py::error_already_set &e) {
            // Ordinary data errors score 0. Any other Python error propagates.
            if (!ordinary(e)) throw;
            score = 0.0;
        }
        scores.emplace_back(py::reinterpret_borrow<py::object>(label), score);
    }
    // A stable sort keeps ties in column order. For example, a=0.3, b=0.5, c=0.3 comes out as b,
    // a, c.
    std::stable_sort(scores.begin(), scores.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    py::dict out;
    // The dict's insertion order carries the ranking to Python.
    for (auto &[label, score] : scores) out[label] = score;
    return out;
}

}  // namespace

void init_setup(py::dict &ns) {
    // An unfitted StandardScaler, made on first read (the pipeline itself does
    // not use it, so building a preprocessor does not import scikit-learn).
    py::cpp_function make_scaler(
        [](py::object self) { return korvane::imp("sklearn.preprocessing").attr("StandardScaler")(); },
        py::arg("self"));
    // `cached_property` stores the result in the instance `__dict__` on first access. Each
    // instance therefore gets one StandardScaler, and scikit-learn is imported only then.
    py::object lazy = korvane::imp("functools").attr("cached_property")(make_scaler);
    lazy.attr("__doc__") = "An unfitted scikit-learn StandardScaler kept for callers.";
    ns["scaler"] = lazy;
    // Reads of this property go to `scalers_get`, which builds pending fits; assignments go to
    // `scalers_set`.
    py::object prop = korvane::builtin("property")(py::cpp_function(&scalers_get, py::arg("self")),
                                                   py::cpp_function(&scalers_set, py::arg("self"), py::arg("value")));
    prop.attr("__doc__") =
        "Fitted scikit-learn scalers by group ('price', 'volume', 'indicators'), in first-fit order.";
    ns["feature_scalers"] = prop;
    def(ns, "__init__", &init, "Build a preprocessor from a plain settings dict (or None).",
        py::arg("config") = py::none());
    def(ns, "get_feature_names", &feature_names, "Names of the feature groups that have a fitted scaler.");
    // The default 'all' needs a DataFrame; a single group accepts whatever its scaler's
    // `inverse_transform` takes.
    def(ns, "inverse_transform", &inverse_transform,
        "Undo the scaling of one group ('price', 'volume', 'indicators'); 'all' takes a frame and\n"
        "turns back every stored group by column name.",
        py::arg("data"), py::arg("feature_type") = "all");
    def(ns, "get_feature_importance", &feature_importance,
        "Absolute Pearson correlation of each non-OHLCV column with |close.pct_change()|, highest first.",
        py::arg("data"));
}

}  // namespace fp
