// MarketSimulation: synthetic OHLCV scenarios by regime.  Every random draw is
// a call on the instance's numpy Generator (so seeds mean what they mean in
// numpy); the close-path recurrence and the bar assembly run in C++.
#include <pybind11/numpy.h>

#include "korvane/glue.hpp"
#include "korvane/numbers.hpp"
#include "korvane/pydef.hpp"
#include "simulation/simulation.hpp"

#include <algorithm>
#include <span>

namespace sim = korvane::core::simulation;
using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// Generates price scenarios from a base OHLCV array. simulate loops over the regimes and
// repetitions and calls _simulate_regime, which builds a float32 close path and passes it to
// _series_to_ohlcv for the remaining columns. All randomness comes from the numpy Generator in
// self.rng. The order of its calls (drift, volatility multiplier, noise, any regime noise, then
// four bar draws) fixes what a seed produces. Every step is reached through self, so an override
// in a subclass takes part.
py::handle np() { return KORVANE_ONCE(korvane::imp("numpy")); }

// A sequence of exactly two numbers, as a new tuple of floats.
py::tuple float_pair(py::handle seq) {
    if (!PySequence_Check(seq.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", (Py_ssize_t)2,
                     Py_TYPE(seq.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)2, n);
        throw py::error_already_set();
    }
    double v[2];
    // Each item goes through PyFloat_AsDouble, so ints and numpy scalars are accepted and a string
    // item raises TypeError.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), i));
        if (!item) throw py::error_already_set();
        v[i] = PyFloat_AsDouble(item.ptr());
        if (v[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    return py::make_tuple(v[0], v[1]);
}

// Any shape is flattened to one dimension after conversion to float32, and ensure then supplies a
// C-contiguous float32 array.
F32 f32_1d(py::handle a) { return F32::ensure(np().attr("ravel")(np().attr("asarray")(a, np().attr("float32")))); }

std::span<const float> view(const F32 &a) { return {a.data(), static_cast<size_t>(a.size())}; }
std::span<const double> view(const F64 &a) { return {a.data(), static_cast<size_t>(a.size())}; }

// c0 + a (+ b), elementwise in float32 as numpy adds them.
F32 level_plus(float c0, const F32 &a, const F32 *b) {
    const size_t n = static_cast<size_t>(a.size());
    F32 out(static_cast<py::ssize_t>(n));
    float *o = out.mutable_data();
    const float *pa = a.data();
    const float *pb = b ? b->data() : nullptr;
    // The order (c0 + a) + b matters: each addition rounds to float32, as numpy does when
    // evaluating first + trend + noise left to right.
    for (size_t i = 0; i < n; ++i) o[i] = pb ? (c0 + pa[i]) + pb[i] : c0 + pa[i];
    return out;
}

// An answer of the generator (`rng` may be any object with numpy's methods):
// exactly n real numbers in one dimension, checked before anything reads it.
py::array draws(py::object answer, py::ssize_t n, const char *call) {
    py::array a = np().attr("asarray")(answer);
    const char kind = a.dtype().kind();
    // Only float, signed-integer and unsigned-integer dtypes pass. Bool ('b') and complex ('c')
    // answers are refused.
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        PyErr_Format(PyExc_TypeError, "rng.%s answered values of dtype %s, expected real numbers", call,
                     korvane::str_of(a.dtype()).c_str());
        throw py::error_already_set();
    }
    // A scalar or a 2-D answer fails here even when it holds n values.
    if (a.ndim() != 1 || a.shape(0) != n) {
        PyErr_Format(PyExc_ValueError, "rng.%s answered shape %s, expected (%zd,)", call,
                     korvane::str_of(a.attr("shape")).c_str(), n);
        throw py::error_already_set();
    }
    return a;
}

F64 f64_draws(py::handle rng, const char *call, double a, double b, py::ssize_t n) {
    // The generator is called as rng.normal(a, b, size=n) or rng.uniform(a, b, size=n), and its
    // checked answer is converted to float64.
    F64 out = F64::ensure(draws(rng.attr(call)(a, b, py::arg("size") = n), n, call));
    if (!out) throw py::error_already_set();
    return out;
}

py::object normal32(py::handle rng, py::object sd, py::ssize_t n) {
    // sd stays a Python object, possibly a numpy scalar, so numpy does the scaling arithmetic. The
    // draws are cast to float32 afterwards.
    return draws(rng.attr("normal")(0.0, sd, py::arg("size") = n), n, "normal").attr("astype")(np().attr("float32"));
}

// The first close as numpy holds it (float32).
float first(py::handle close) { return static_cast<float>(korvane::to_double(close[py::int_(0)])); }

void init_impl(py::object self, py::object seed) {
    korvane::require(seed, korvane::Kind::Int, "seed");
    // Each instance gets its own generator, so two instances built with the same seed draw the
    // same sequences.
    self.attr("rng") = np().attr("random").attr("default_rng")(seed);
}

py::object simulate_impl(py::object self, py::object base, py::object regimes, py::object multiplier,
                         py::object drift_range, py::object vol_multipliers) {
    py::tuple drift = float_pair(drift_range);
    korvane::require(regimes, korvane::Kind::List, "regimes");
    korvane::require(multiplier, korvane::Kind::Int, "multiplier");
    korvane::require(vol_multipliers, korvane::Kind::List, "vol_multipliers");
    py::dict results;
    // A regime named twice gets one shared list and collects 2 × reps scenarios: ['quiet',
    // 'quiet'] with multiplier 2 yields four under 'quiet'.
    for (py::handle r : regimes)
        if (!results.contains(r)) results[r] = py::list();
    // A multiplier below 1 counts as 1, so 0 or -3 still gives one scenario per regime.
    const long long reps = std::max(1LL, korvane::to_int<long long>(multiplier, "C long long"));
    py::object one = self.attr("_simulate_regime");
    for (py::handle r : regimes) {
        py::list out = results[r];
        // Each call receives a new tuple of the two drift floats, together with the same
        // vol_multipliers list.
        for (long long k = 0; k < reps; ++k) out.append(one(base, r, py::make_tuple(drift[0], drift[1]), vol_multipliers));
    }
    return std::move(results);
}

py::object simulate_regime_impl(py::object self, py::object base, py::object regime, py::object drift_range,
                                py::object vol_multipliers) {
    py::tuple drift = float_pair(drift_range);
    korvane::require(regime, korvane::Kind::Str, "regime");
    korvane::require(vol_multipliers, korvane::Kind::List, "vol_multipliers");
    py::object rng = self.attr("rng");
    const py::ssize_t n = korvane::to_int<py::ssize_t>(base.attr("shape")[py::int_(0)], "C ssize_t");
    // Column 3 of every row is taken as the close and cast to float32.
    py::object close = base[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 3)].attr("astype")(
        np().attr("float32"));
    // numpy scalar arithmetic kept as numpy does it (float32 std, float64 product)
    py::object vol = np().attr("std")(np().attr("diff")(close)) + py::float_(1e-6);
    py::object d = rng.attr("uniform")(drift[0], drift[1]);
    const double drift_v = korvane::to_double(d);
    // One multiplier is chosen per call for every regime, so the quiet branch and unknown names
    // consume this draw too.
    py::object vol_mult = rng.attr("choice")(vol_multipliers);
    // This noise is drawn for every regime, which keeps later draws aligned. Only trending uses it
    // directly; ranging feeds it through _mean_reverting.
    py::object noise = normal32(rng, vol * vol_mult, n);
    // The trend rises linearly from 0 to drift × n over n points: drift 0.001 with 100 rows ends
    // at 0.1.
    py::object trend = np().attr("linspace")(0, drift_v * static_cast<double>(n), n).attr("astype")(np().attr("float32"));
    const std::string name = regime.cast<std::string>();
    py::object series;
    if (name == "trending") {
        F32 t = f32_1d(trend), z = f32_1d(noise);
        series = level_plus(first(close), t, &z);
    } else if (name == "ranging") {
        series = level_plus(first(close), f32_1d(self.attr("_mean_reverting")(noise)), nullptr);
    } else if (name == "volatile") {
        // Volatile draws fresh noise at twice the chosen spread. Quiet, below, uses 0.3 of the
        // base spread and ignores the multiplier.
        py::object z = normal32(rng, vol * vol_mult * py::float_(2.0), n);
        series = level_plus(first(close), f32_1d(z), nullptr);
    } else if (name == "quiet") {
        py::object z = normal32(rng, vol * py::float_(0.3), n);
        series = level_plus(first(close), f32_1d(z), nullptr);
    } else {
        // An unrecognised regime name keeps the base closes unchanged, still as float32.
        series = close;
    }
    return self.attr("_series_to_ohlcv")(series);
}

template <typename T>
py::object ar1(py::array arr, double alpha) {
    using A = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // out has the same element count as the input and is filled by sim::mean_reverting from the
    // contiguous input.
    A in = A::ensure(arr), out(arr.size());
    sim::mean_reverting(view(in), static_cast<T>(alpha), {out.mutable_data(), static_cast<size_t>(out.size())});
    return std::move(out);
}

py::object mean_reverting_impl(py::object, py::object noise, py::object alpha) {
    const double a = korvane::require_number(alpha, "alpha");
    // The fast path takes only an exact numpy.ndarray that is one-dimensional float32 or float64.
    // Subclasses, lists and other dtypes use the loop below.
    if (py::type::of(noise).is(np().attr("ndarray"))) {
        py::array arr = py::reinterpret_borrow<py::array>(noise);
        if (arr.ndim() == 1 && arr.dtype().equal(py::dtype::of<float>())) return ar1<float>(arr, a);
        if (arr.ndim() == 1 && arr.dtype().equal(py::dtype::of<double>())) return ar1<double>(arr, a);
    }
    // other dtypes and shapes: step by step into zeros_like(noise), as numpy stores each value
    py::object mr = np().attr("zeros_like")(noise);
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(noise));
    // mr[0] stays 0 and noise[0] is never read: noise [1, 2, 3] with alpha 0.9 gives [0, 2, 4.8].
    for (py::ssize_t i = 1; i < n; ++i) mr[py::int_(i)] = py::float_(a) * mr[py::int_(i - 1)] + noise[py::int_(i)];
    return mr;
}

py::object series_to_ohlcv_impl(py::object self, py::object close) {
    py::object rng = self.attr("rng");
    F32 c = f32_1d(close);
    const py::ssize_t n = c.size();
    // The four draws are made in a fixed order (high, low, open, volume), so a seed reproduces the
    // same bars. Volumes are uniform in [500000, 2000000).
    F64 hi = f64_draws(rng, "normal", 0.0, 0.1, n);
    F64 lo = f64_draws(rng, "normal", 0.0, 0.1, n);
    F64 op = f64_draws(rng, "normal", 0.0, 0.05, n);
    F64 vo = f64_draws(rng, "uniform", 500000.0, 2000000.0, n);
    F32 out({n, py::ssize_t(5)});
    {
        // The GIL can be released because synthesize_bars touches only raw buffers, which the
        // local arrays keep alive.
        py::gil_scoped_release nogil;
        sim::synthesize_bars(view(c), view(hi), view(lo), view(op), view(vo),
                             {out.mutable_data(), static_cast<size_t>(n) * 5});
    }
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Synthetic OHLCV scenarios by market regime.";
    py::module_ typing = py::module_::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("np") = np();
    py::dict env;
    env["np"] = np();
    env["List"] = typing.attr("List");
    env["Tuple"] = typing.attr("Tuple");
    // env serves as the globals of the generated functions. Their defaults _drift and _vols, and
    // the np, List and Tuple names in their annotations, are looked up here.
    env["_drift"] = py::make_tuple(0.0005, 0.002);
    py::list vols;  // one default list shared by every call
    for (double v : {0.5, 1.0, 1.5}) vols.append(v);
    env["_vols"] = vols;
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Generate synthetic OHLCV datasets across regimes for meta-learning.";
    ns["__init__"] = korvane::python_def("__init__", "self, seed: int = 42", "self, seed", py::cpp_function(&init_impl), env,
                                         nullptr, mod);
    ns["simulate"] = korvane::python_def(
        "simulate",
        "self, base_ohlcv: np.ndarray, regimes: List[str], multiplier: int = 1, "
        "drift_range: Tuple[float, float] = _drift, vol_multipliers: List[float] = _vols",
        "self, base_ohlcv, regimes, multiplier, drift_range, vol_multipliers", py::cpp_function(&simulate_impl), env,
        nullptr, mod);
    ns["_simulate_regime"] = korvane::python_def(
        "_simulate_regime",
        "self, base_ohlcv: np.ndarray, regime: str, drift_range: Tuple[float, float], vol_multipliers: List[float]",
        "self, base_ohlcv, regime, drift_range, vol_multipliers", py::cpp_function(&simulate_regime_impl), env, nullptr,
        mod);
    ns["_mean_reverting"] = korvane::python_def("_mean_reverting", "self, noise: np.ndarray, alpha: float = 0.9",
                                                "self, noise, alpha", py::cpp_function(&mean_reverting_impl), env,
                                                nullptr, mod);
    ns["_series_to_ohlcv"] = korvane::python_def("_series_to_ohlcv", "self, close: np.ndarray", "self, close",
                                                 py::cpp_function(&series_to_ohlcv_impl), env, nullptr, mod);
    py::object cls = korvane::new_class(m, "MarketSimulation", py::make_tuple(), ns);
    // __qualname__ is set after the class exists, so the functions report themselves as
    // MarketSimulation methods.
    for (const char *n : {"__init__", "simulate", "_simulate_regime", "_mean_reverting", "_series_to_ohlcv"})
        cls.attr(n).attr("__qualname__") = std::string("MarketSimulation.") + n;
}
