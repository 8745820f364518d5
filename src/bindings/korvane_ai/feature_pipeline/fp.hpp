// Shared helpers of the feature pipeline module's binding files.
#pragma once

#include "korvane/frame.hpp"
#include "korvane/glue.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace fp {

namespace py = pybind11;
using korvane::F64Array;
using Out = std::span<double>;

// The module logger ("korvane_ai.feature_pipeline").
py::handle logger();
void set_logger(py::object lg);

inline py::object pd() { return korvane::pandas(); }
inline py::object np() { return korvane::numpy(); }

std::size_t nrows(py::handle df);
// df[name] as contiguous float64 of exactly n values (KeyError when the column
// is absent, ValueError when its label is repeated or its length is not n).
F64Array col(py::handle df, const char *name, std::size_t n);
// pandas.Series over df's row labels, keeping `values` (a fresh array of ours).
py::object as_series(py::handle values, py::handle df, py::handle name = py::none());
// df[name] = values (a fresh array of ours is kept by reference).
void put(py::handle df, py::handle name, py::handle values);

// While a plain preprocessor runs its own pipeline (no custom indicators),
// the frames between the steps are private to the run: the float64 columns
// its steps created may then be rewritten in place by later steps instead of
// being copied.  `rewritable` answers such a column's array when `current`
// (the frame's column as read) is still exactly that array.
class PrivateRun {
   public:
    explicit PrivateRun(bool on);
    ~PrivateRun();
    PrivateRun(const PrivateRun &) = delete;
    PrivateRun &operator=(const PrivateRun &) = delete;

   private:
    bool on_;
    PyObject *prev_ = nullptr;
};
bool rewritable(py::handle label, const F64Array &current, F64Array &out);
inline void put(py::handle df, const char *name, py::handle values) { put(df, py::str(name), values); }
// A copy that shares data until written (copy-on-write), so stages never
// touch the frame they were given.
py::object copy_frame(py::handle df);
std::string text(py::handle v);
// An all-missing float column of n rows.
F64Array nan_column(std::size_t n);

// Raise a Python exception of `type` with `msg` (inside a guarded region it
// behaves like any library failure).
[[noreturn]] void fail(PyObject *type, const std::string &msg);
// True for exceptions of the ordinary Exception family.
bool ordinary(py::error_already_set &e);

// New float64 column filled by `f(span)` with the GIL released.
template <class F>
F64Array compute(std::size_t n, F &&f) {
    F64Array a = korvane::new_f64(n);
    Out o = korvane::mview(a);
    {
        py::gil_scoped_release nogil;
        f(o);
    }
    return a;
}

// Entry in the class namespace.
template <class F, class... Extra>
void def(py::dict &ns, const char *name, F &&f, const char *doc, const Extra &...extra) {
    ns[name] = korvane::method(name, std::forward<F>(f), py::arg("self"), extra..., py::doc(doc));
}

// Warnings silenced for the lifetime of the guard (warnings.catch_warnings).
class QuietWarnings {
   public:
    QuietWarnings();
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings &) = delete;
    QuietWarnings &operator=(const QuietWarnings &) = delete;

   private:
    py::object ctx_;
};

// Guarded-calculator results computed ahead, side by side with the native
// indicator entries of a plain preprocessor's walk, for one frame.  Each
// result is handed out once (a frame never gets one array twice).
struct Ahead {
    py::handle df;
    std::optional<F64Array> bb_upper, bb_lower, ichimoku[3], kst, tsi;
    static std::optional<F64Array> take(std::optional<F64Array> &slot) {
        std::optional<F64Array> r = std::move(slot);
        slot.reset();
        return r;
    }
};
// The results computed ahead for `df`, while its walk finishes its names.
Ahead *ahead_for(py::handle df);
class AheadScope {
   public:
    explicit AheadScope(Ahead *a);
    ~AheadScope();
    AheadScope(const AheadScope &) = delete;
    AheadScope &operator=(const AheadScope &) = delete;

   private:
    Ahead *prev_;
};

// `import pandas_ta` afresh; an ImportError propagates to the caller.
py::object import_ta();

extern const char *const kPriceColumns[4];

// feature_scalers: fitted groups are kept as their parameters and become
// scikit-learn scaler objects when the map is first read (building a
// preprocessor or running the pipeline never imports scikit-learn).
// store_scaler keeps `scaler` (a library-fitted object) or `record` (see
// build_scaler) under `key`, in first-store order.
void store_scaler(py::handle self, const char *key, py::object scaler, py::object record);
py::object build_scaler(py::handle record);

// True when self is a plain DataPreprocessor: exactly the class, with no
// method shadowed in the instance, so every stage and calculator is this
// module's own (the pipeline may then share work between them).
bool own_methods(py::handle self);

void init_setup(py::dict &ns);
void init_cleaning(py::dict &ns);
void init_gauges(py::dict &ns);
void init_calculators(py::dict &ns);
void init_features(py::dict &ns);
void init_scaling(py::dict &ns);
void init_driver(py::dict &ns);
void init_module_function(py::module_ &m, py::handle cls);

}  // namespace fp
