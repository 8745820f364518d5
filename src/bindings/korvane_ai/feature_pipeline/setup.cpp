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

const char *const kDefaultIndicators[] = {
    "rsi",  "macd",   "bollinger_hband", "bollinger_lband", "sma_20",          "sma_50",         "ema_12",
    "ema_26", "stoch_k", "stoch_d",       "williams_r",      "cci",             "atr",            "adx",
    "obv",  "vwap",   "supertrend",      "ichimoku_tenkan", "ichimoku_kijun", "ichimoku_senkou_a"};

void init(py::object self, py::object config) {
    korvane::require(config, Kind::Dict, "config", true);
    py::dict cfg = (config.is_none() || py::len(config) == 0) ? py::dict() : py::reinterpret_borrow<py::dict>(config);
    self.attr("config") = cfg;
    self.attr("min_data_length") = cfg.attr("get")("min_data_length", 50);
    self.attr("scaler") = korvane::imp("sklearn.preprocessing").attr("StandardScaler")();
    self.attr("feature_scalers") = py::dict();
    self.attr("custom_indicators") = py::dict();
    self.attr("market_regime_detector") = py::none();
    py::list names;
    for (const char *n : kDefaultIndicators) names.append(n);
    self.attr("default_indicators") = names;
    for (const char *key : {"enable_advanced_features", "enable_market_regime", "enable_statistical_features"})
        self.attr(key) = cfg.attr("get")(key, true);
    korvane::log_info(logger(), "DataPreprocessor initialized successfully");
}

py::list feature_names(py::object self) { return py::list(self.attr("feature_scalers").attr("keys")()); }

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
    korvane::require(feature_type, Kind::Str, "feature_type");
    const std::string ft = feature_type.cast<std::string>();
    if (ft != "price" && ft != "volume" && ft != "indicators" && ft != "all")
        fail(PyExc_ValueError, "feature_type must be 'price', 'volume', 'indicators', or 'all'");
    py::dict scalers = self.attr("feature_scalers");
    if (ft != "all") {
        if (!scalers.contains(feature_type)) fail(PyExc_ValueError, "No scaler found for " + ft);
        return scalers[feature_type].attr("inverse_transform")(data);
    }
    // "all": a frame holding the scaled groups' columns; each stored group is
    // turned back by its own scaler, every other column passes unchanged.
    if (py::len(scalers) == 0) fail(PyExc_ValueError, "No scaler found for all");
    if (!py::isinstance(data, pd().attr("DataFrame")))
        fail(PyExc_TypeError, "feature_type 'all' needs a pandas DataFrame holding the scaled columns");
    py::object out = copy_frame(data);
    for (auto kv : scalers) {
        py::list cols = group_columns(scalers, kv.first.cast<std::string>());
        py::object back = kv.second.attr("inverse_transform")(out[cols]);
        for (std::size_t j = 0; j < py::len(cols); ++j)
            put(out, cols[j], back[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
    }
    return out;
}

py::dict feature_importance(py::object self, py::object data) {
    const std::size_t n = nrows(data);
    F64Array c = korvane::column(data, "close", n);
    F64Array changes = compute(static_cast<std::size_t>(c.size()), [&](Out pc) {
        ci::pct_change(korvane::view(c), 1, pc);
        for (double &v : pc) v = std::fabs(v);
    });
    py::object pc_series = as_series(changes, data);
    std::vector<std::pair<py::object, double>> scores;
    py::object skip = py::make_tuple("open", "high", "low", "close", "volume");
    for (py::handle label : data.attr("columns")) {
        if (skip.attr("__contains__")(label).cast<bool>()) continue;
        double score = 0.0;
        try {
            py::object column = data[label];
            std::string kind = text(column.attr("dtype").attr("kind"));
            double corr;
            if (kind == "f" || kind == "i" || kind == "u") {
                F64Array x = korvane::column(data, label, n);
                corr = ci::pearson_pairwise(korvane::view(x), korvane::view(changes));
            } else {
                corr = column.attr("corr")(pc_series).cast<double>();
            }
            corr = std::fabs(corr);
            score = std::isnan(corr) ? 0.0 : corr;
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            score = 0.0;
        }
        scores.emplace_back(py::reinterpret_borrow<py::object>(label), score);
    }
    std::stable_sort(scores.begin(), scores.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    py::dict out;
    for (auto &[label, score] : scores) out[label] = score;
    return out;
}

}  // namespace

void init_setup(py::dict &ns) {
    def(ns, "__init__", &init, "Build a preprocessor from a plain settings dict (or None).",
        py::arg("config") = py::none());
    def(ns, "get_feature_names", &feature_names, "Names of the feature groups that have a fitted scaler.");
    def(ns, "inverse_transform", &inverse_transform,
        "Undo the scaling of one group ('price', 'volume', 'indicators'); 'all' takes a frame and\n"
        "turns back every stored group by column name.",
        py::arg("data"), py::arg("feature_type") = "all");
    def(ns, "get_feature_importance", &feature_importance,
        "Absolute Pearson correlation of each non-OHLCV column with |close.pct_change()|, highest first.",
        py::arg("data"));
}

}  // namespace fp
