// korvane_ai.feature_pipeline: DataPreprocessor turns OHLCV bars into the
// feature frame; every numeric column comes from the native indicator kernels.
#include "fp.hpp"

#include <limits>
#include "korvane/pysig.hpp"

namespace fp {

namespace {
PyObject *g_logger = nullptr;
}

const char *const kPriceColumns[4] = {"open", "high", "low", "close"};

py::handle logger() { return g_logger; }
void set_logger(py::object lg) { g_logger = lg.release().ptr(); }

std::size_t nrows(py::handle df) { return korvane::rows(df); }

F64Array col(py::handle df, const char *name, std::size_t n) { return korvane::column(df, name, n); }

py::object as_series(py::handle values, py::handle df, py::handle name) {
    // the values are a fresh array of ours (or a categorical made for the
    // column): the Series keeps them rather than a copy
    return pd().attr("Series")(values, py::arg("index") = df.attr("index"), py::arg("name") = name,
                               py::arg("copy") = false);
}

namespace {
thread_local PyObject *t_owned = nullptr;  // label -> array created by this run's steps
}

PrivateRun::PrivateRun(bool on) : on_(on) {
    if (!on_) return;
    prev_ = t_owned;
    t_owned = PyDict_New();
    if (t_owned == nullptr) throw py::error_already_set();
}

PrivateRun::~PrivateRun() {
    if (!on_) return;
    Py_XDECREF(t_owned);
    t_owned = prev_;
}

bool rewritable(py::handle label, const F64Array &current, F64Array &out) {
    if (t_owned == nullptr) return false;
    PyObject *a = PyDict_GetItemWithError(t_owned, label.ptr());
    if (a == nullptr) {
        PyErr_Clear();
        return false;
    }
    auto arr = py::reinterpret_borrow<F64Array>(a);
    if (!arr.writeable() || arr.size() != current.size() || arr.data() != current.data()) return false;
    out = arr;
    return true;
}

void put(py::handle df, py::handle name, py::handle values) {
    // A fresh array of ours goes in as a Series on the frame's own index, which
    // pandas keeps by reference; a bare array would be copied once more.
    const bool array = Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject *>(np().attr("ndarray").ptr());
    if (t_owned != nullptr) {
        const bool own = array && py::isinstance<F64Array>(values) &&
                         py::reinterpret_borrow<py::array>(values).ndim() == 1 &&
                         (py::reinterpret_borrow<py::array>(values).flags() & py::array::c_style);
        if (own ? PyDict_SetItem(t_owned, name.ptr(), values.ptr()) < 0
                : (PyDict_DelItem(t_owned, name.ptr()) < 0 && !PyErr_ExceptionMatches(PyExc_KeyError)))
            throw py::error_already_set();
        PyErr_Clear();
    }
    if (array) {
        df.attr("__setitem__")(name, pd().attr("Series")(values, py::arg("index") = df.attr("index"),
                                                         py::arg("copy") = false));
        return;
    }
    df.attr("__setitem__")(name, values);
}

py::object copy_frame(py::handle df) { return df.attr("copy")(py::arg("deep") = false); }

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

F64Array nan_column(std::size_t n) {
    return compute(n, [](Out o) {
        for (double &v : o) v = std::numeric_limits<double>::quiet_NaN();
    });
}

void fail(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

bool ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception); }

QuietWarnings::QuietWarnings() {
    py::object w = korvane::imp("warnings");
    ctx_ = w.attr("catch_warnings")();
    ctx_.attr("__enter__")();
    w.attr("simplefilter")("ignore");
}

QuietWarnings::~QuietWarnings() {
    // Restore the filters even while an exception is propagating.
    py::error_scope keep;
    try {
        ctx_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &) {
    }
}

py::object import_ta() { return py::module_::import("pandas_ta"); }

namespace {
thread_local Ahead *t_ahead = nullptr;
}

Ahead *ahead_for(py::handle df) { return t_ahead != nullptr && t_ahead->df.ptr() == df.ptr() ? t_ahead : nullptr; }

AheadScope::AheadScope(Ahead *a) : prev_(t_ahead) { t_ahead = a; }

AheadScope::~AheadScope() { t_ahead = prev_; }

}  // namespace fp

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Feature pipeline: OHLCV cleaning, indicators, regime and statistical features, scaling.";
    py::object lg = korvane::std_logger(m.attr("__name__").cast<std::string>());
    m.attr("logger") = lg;
    fp::set_logger(lg);

    py::dict ns;
    ns["__doc__"] =
        "Turns an OHLCV frame into a feature frame: cleaning, validation, padding, technical\n"
        "indicators, custom indicators, candle and level features, market regime and rolling\n"
        "statistics, missing-value handling, per-group scaling and engineered features.";
    fp::init_setup(ns);
    fp::init_cleaning(ns);
    fp::init_gauges(ns);
    fp::init_calculators(ns);
    fp::init_features(ns);
    fp::init_scaling(ns);
    fp::init_driver(ns);
    py::object cls = korvane::new_class(m, "DataPreprocessor", py::tuple(), ns);
    fp::init_module_function(m, cls);
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
