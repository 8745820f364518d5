// Per-group scaling (scikit-learn scalers with natively fitted parameters,
// applied with their own formulas column by column) and the engineered
// feature block.
#include "fp.hpp"

#include "indicators/features.hpp"
#include "indicators/parallel.hpp"
#include "indicators/scalers.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
using korvane::view;

enum class Form { MinMax, Standard, Robust };

}  // namespace

// The fitted parameters of a group as the scikit-learn scaler's own
// attributes, set on a new scaler without running its fit.
py::object build_scaler(py::handle record) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(record);
    const std::string cls = r[0].cast<std::string>();
    const Form form = static_cast<Form>(r[1].cast<int>());
    py::tuple params = r[4];
    py::object sc = korvane::imp("sklearn.preprocessing").attr(cls.c_str())();
    sc.attr("n_features_in_") = py::int_(r[3]);
    if (form == Form::MinMax) {
        sc.attr("n_samples_seen_") = py::int_(r[2]);
        const char *names[5] = {"scale_", "min_", "data_min_", "data_max_", "data_range_"};
        for (int i = 0; i < 5; ++i) sc.attr(names[i]) = params[i];
    } else if (form == Form::Standard) {
        sc.attr("n_samples_seen_") = np().attr("float64")(r[2].cast<double>());
        const char *names[3] = {"mean_", "var_", "scale_"};
        for (int i = 0; i < 3; ++i) sc.attr(names[i]) = params[i];
    } else {
        sc.attr("center_") = params[0];
        sc.attr("scale_") = params[1];
    }
    if (!r[5].is_none()) sc.attr("feature_names_in_") = r[5];
    return sc;
}

namespace {

// Native fit of every column of the group; false when one of them needs the
// library's own fit (see indicators/scalers.hpp).
bool fit_native(Form form, const std::vector<F64Array> &xs, std::vector<F64Array> &params) {
    const std::size_t k = xs.size(), n = k ? static_cast<std::size_t>(xs[0].size()) : 0;
    params.assign(form == Form::MinMax ? 5 : form == Form::Standard ? 3 : 2, F64Array());
    for (auto &a : params) a = korvane::new_f64(k);
    std::vector<double *> p;
    for (auto &a : params) p.push_back(a.mutable_data());
    std::atomic<bool> ok{true};
    py::gil_scoped_release nogil;
    ci::parallel_for(k, n * k, [&](std::size_t j) {
        if (!ok.load(std::memory_order_relaxed)) return;
        const auto x = view(xs[j]);
        bool good;
        if (form == Form::MinMax) {
            ci::MinMaxFit f;
            good = ci::fit_minmax(x, f);
            if (good) p[0][j] = f.scale, p[1][j] = f.min, p[2][j] = f.data_min, p[3][j] = f.data_max, p[4][j] = f.data_range;
        } else if (form == Form::Standard) {
            ci::StandardFit f;
            good = ci::fit_standard(x, f);
            if (good) p[0][j] = f.mean, p[1][j] = f.var, p[2][j] = f.scale;
        } else {
            thread_local std::vector<double> scratch;
            ci::RobustFit f;
            good = ci::fit_robust(x, scratch, f);
            if (good) p[0][j] = f.center, p[1][j] = f.scale;
        }
        if (!good) ok = false;
    });
    return ok;
}

// Fit the group's scaler, then write x * scale_ + min_ (MinMax) or
// (x - centre) / scale_ back into each column, exactly as the scaler's own
// transform computes it.  The fit is native; groups it cannot vouch for
// (missing or infinite values, ...) are fitted by the library, which also
// raises its own errors for them.
void scale_group(py::object self, py::object df, py::list cols, const char *cls, Form form, const char *key) {
    const std::size_t n = nrows(df), k = py::len(cols);
    std::vector<F64Array> xs(k);
    for (std::size_t j = 0; j < k; ++j) xs[j] = korvane::column(df, cols[j], n);
    std::vector<F64Array> params;
    // Column names as fitting on the frame records them (only all-text labels).
    bool text_labels = true;
    for (py::handle c : cols) text_labels &= PyUnicode_Check(c.ptr()) != 0;
    py::object names = text_labels ? np().attr("asarray")(cols, py::arg("dtype") = "object") : py::none();
    py::object scaler;
    F64Array a, b;
    const bool native = fit_native(form, xs, params);
    if (native) {
        // (scale_, centre) of MinMax [scale_, min_, ...], Standard [mean_, var_, scale_], Robust [center_, scale_]
        a = params[form == Form::MinMax ? 0 : form == Form::Standard ? 2 : 1];
        b = params[form == Form::MinMax ? 1 : 0];
    } else {
        scaler = korvane::imp("sklearn.preprocessing").attr(cls)();
        // The group as one column-major float64 block, as the fit has always seen it.
        py::array_t<double, py::array::f_style> block({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
        for (std::size_t j = 0; j < k; ++j)
            if (n) std::memcpy(block.mutable_data() + j * n, xs[j].data(), n * sizeof(double));
        scaler.attr("fit")(block);
        if (!names.is_none()) scaler.attr("feature_names_in_") = names;
        a = korvane::f64(scaler.attr("scale_"));
        b = korvane::f64(scaler.attr(form == Form::MinMax ? "min_" : form == Form::Standard ? "mean_" : "center_"));
    }
    if (static_cast<std::size_t>(a.size()) != k || static_cast<std::size_t>(b.size()) != k)
        fail(PyExc_ValueError, "scaler parameters do not match the group's columns");
    // columns this run made are rewritten where they lie (see PrivateRun)
    std::vector<F64Array> outs(k);
    std::vector<char> in_place(k, 0);
    for (std::size_t j = 0; j < k; ++j) {
        in_place[j] = rewritable(cols[j], xs[j], outs[j]);
        if (!in_place[j]) outs[j] = korvane::new_f64(n);
    }
    {
        py::gil_scoped_release nogil;
        ci::parallel_for(k, n * k, [&](std::size_t j) {
            const double s = a.data()[j], m = b.data()[j];
            if (form == Form::MinMax) ci::apply_minmax(view(xs[j]), s, m, korvane::mview(outs[j]));
            else ci::apply_centered(view(xs[j]), m, s, korvane::mview(outs[j]));
        });
    }
    for (std::size_t j = 0; j < k; ++j)
        if (!in_place[j]) put(df, cols[j], outs[j]);
    if (native) {
        py::tuple p(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) p[i] = params[i];
        store_scaler(self, key, py::none(), py::make_tuple(cls, static_cast<int>(form), n, k, p, names));
    } else {
        store_scaler(self, key, scaler, py::none());
    }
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
