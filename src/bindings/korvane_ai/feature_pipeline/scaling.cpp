// Per-group scaling (scikit-learn scalers fitted on the group, applied with
// their own formulas column by column) and the engineered feature block.
#include "fp.hpp"

#include "indicators/features.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::view;

enum class Form { MinMax, Standard, Robust };

// Fit a new scaler on the group's columns, then write x * scale_ + min_
// (MinMax) or (x - centre) / scale_ back into each column, exactly as the
// scaler's own transform computes it.
void scale_group(py::object self, py::object df, py::list cols, const char *cls, Form form, const char *key) {
    py::object scaler = korvane::imp("sklearn.preprocessing").attr(cls)();
    // The group as one column-major float64 block: each column is a straight
    // copy and the scaler's per-column quantiles read contiguous memory.
    const std::size_t n = nrows(df), k = py::len(cols);
    py::array_t<double, py::array::f_style> block({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    for (std::size_t j = 0; j < k; ++j) {
        F64Array x = korvane::column(df, cols[j], n);
        if (n) std::memcpy(block.mutable_data() + j * n, x.data(), n * sizeof(double));
    }
    scaler.attr("fit")(block);
    block = py::array_t<double, py::array::f_style>();
    // Column names as fitting on the frame records them (only all-text labels).
    bool text_labels = true;
    for (py::handle c : cols) text_labels &= PyUnicode_Check(c.ptr()) != 0;
    if (text_labels) scaler.attr("feature_names_in_") = np().attr("asarray")(cols, py::arg("dtype") = "object");
    F64Array a = korvane::f64(scaler.attr("scale_"));
    F64Array b = korvane::f64(scaler.attr(form == Form::MinMax ? "min_" : form == Form::Standard ? "mean_" : "center_"));
    for (std::size_t j = 0; j < k; ++j) {
        F64Array x = korvane::column(df, cols[j], n);
        const double s = a.at(static_cast<py::ssize_t>(j)), m = b.at(static_cast<py::ssize_t>(j));
        put(df, cols[j], compute(n, [&](Out o) {
                auto v = view(x);
                if (form == Form::MinMax) {
                    for (std::size_t i = 0; i < n; ++i) o[i] = v[i] * s + m;
                } else {
                    for (std::size_t i = 0; i < n; ++i) o[i] = (v[i] - m) / s;
                }
            }));
    }
    self.attr("feature_scalers")[py::str(key)] = scaler;
}

py::object normalize(py::object self, py::object data) {
    py::object df = copy_frame(data);
    py::list price, volume, indicators;
    for (const char *c : kPriceColumns) price.append(c);
    volume.append("volume");
    py::object skip = py::make_tuple("open", "high", "low", "close", "volume", "timestamp");
    for (auto item : df.attr("dtypes").attr("items")()) {
        py::object label = item[py::int_(0)], dtype = item[py::int_(1)];
        if (skip.attr("__contains__")(label).cast<bool>()) continue;
        if (dtype.equal(py::str("int64")) || dtype.equal(py::str("float64"))) indicators.append(label);
    }
    scale_group(self, df, price, "MinMaxScaler", Form::MinMax, "price");
    scale_group(self, df, volume, "StandardScaler", Form::Standard, "volume");
    if (py::len(indicators)) scale_group(self, df, indicators, "RobustScaler", Form::Robust, "indicators");
    return df;
}

py::object engineered(py::object self, py::object data) {
    py::object df = copy_frame(data);
    py::object before = py::list(df.attr("columns"));
    const std::size_t n = nrows(df);
    F64Array c = col(df, "close", n), o = col(df, "open", n), h = col(df, "high", n), l = col(df, "low", n),
             v = col(df, "volume", n);
    std::vector<F64Array> f(11);
    for (auto &a : f) a = korvane::new_f64(n);
    {
        py::gil_scoped_release nogil;
        auto C = view(c), O = view(o), H = view(h), L = view(l), V = view(v);
        auto pc = korvane::mview(f[0]), vol = korvane::mview(f[6]);
        ci::pct_change(C, 1, pc);
        auto pa = korvane::mview(f[1]), hl = korvane::mview(f[2]), co = korvane::mview(f[3]);
        for (std::size_t i = 0; i < n; ++i) {
            pa[i] = std::fabs(pc[i]);
            hl[i] = H[i] / L[i];
            co[i] = C[i] / O[i];
        }
        auto vma = korvane::mview(f[4]), vr = korvane::mview(f[5]);
        ci::roll_mean(V, 20, 20, vma);
        for (std::size_t i = 0; i < n; ++i) vr[i] = V[i] / vma[i];
        ci::roll_std(pc, 20, 20, 1, vol);
        ci::roll_mean(vol, 10, 10, korvane::mview(f[7]));
        ci::pct_change(C, 5, korvane::mview(f[8]));
        ci::pct_change(C, 10, korvane::mview(f[9]));
        ci::pct_change(C, 20, korvane::mview(f[10]));
    }
    const char *names[13] = {"price_change", "price_change_abs", "high_low_ratio", "close_open_ratio",
                             "volume_ma",    "volume_ratio",     "volatility",     "volatility_ma",
                             "momentum_5",   "momentum_10",      "momentum_20",    "close_smooth",
                             "volume_smooth"};
    bool fresh[13];
    for (int k = 0; k < 13; ++k) fresh[k] = !before.attr("__contains__")(names[k]).cast<bool>();
    std::string error;
    F64Array cs = korvane::new_f64(n), vs = korvane::new_f64(n);
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = ci::savgol(view(c), 11, 3, korvane::mview(cs), error) &&
             ci::savgol(view(v), 11, 3, korvane::mview(vs), error);
        // New columns: missing values become 0.  Ratios over scaled prices
        // whose minimum is 0 divide by zero; those infinities become 0 as
        // well, so the frame handed to models holds only finite numbers.
        for (int k = 0; k < 13; ++k) {
            if (!fresh[k] || (k >= 11 && !ok)) continue;
            Out x = korvane::mview(k < 11 ? f[k] : (k == 11 ? cs : vs));
            for (double &d : x)
                if (!std::isfinite(d)) d = 0.0;
        }
    }
    for (int k = 0; k < 11; ++k) put(df, names[k], f[k]);
    if (ok) {
        put(df, "close_smooth", cs);
        put(df, "volume_smooth", vs);
        return df;
    }
    korvane::log_warning(logger(), "Savitzky-Golay smoothing failed: " + error);
    for (int k = 11; k < 13; ++k) {
        py::object copy = df[py::str(k == 11 ? "close" : "volume")].attr("copy")();
        if (fresh[k] && text(copy.attr("dtype").attr("kind")) == "f") {
            py::object inf = np().attr("inf");
            copy = copy.attr("replace")(py::make_tuple(inf, -inf), 0.0).attr("fillna")(0.0);
        }
        put(df, names[k], copy);
    }
    return df;
}

}  // namespace

void init_scaling(py::dict &ns) {
    def(ns, "_normalize_features", &normalize,
        "Scale prices (MinMax), volume (Standard) and every other int64/float64 column (Robust).", py::arg("data"));
    def(ns, "_add_engineered_features", &engineered,
        "Add returns, ratios, volume and volatility averages, momentum and Savitzky-Golay smoothing.",
        py::arg("data"));
}

}  // namespace fp
