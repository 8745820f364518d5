// The pipeline driver and the module-level preprocess_data.
#include "fp.hpp"

namespace fp {

namespace {

using korvane::Kind;
// The preprocessor class, kept with a reference held by init_module_function. While this is null,
// own_methods always answers false.
PyObject *g_class = nullptr;

// This is Python truthiness, so 0, None and empty containers count as false. An error raised by
// __bool__ propagates.
bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Stages are called through self's attributes, so overrides in subclasses or instances take part.
// A private run is enabled only with no custom indicators and an exact, unshadowed instance. The
// stage order is fixed: clean, validate, pad, gauges, optional features, NaN handling, normalize,
// engineered features.
py::object run(py::object self, py::object market_data, py::object gauges, py::object custom) {
    const bool has_custom = !custom.is_none() && py::len(custom) > 0;
    // The scope covers every stage below and ends when run returns or throws.
    PrivateRun scope(!has_custom && own_methods(self));
    py::object data = self.attr("_clean_data")(market_data);
    self.attr("_validate_market_data")(data);
    py::int_ rows(nrows(data));
    py::object need = self.attr("min_data_length");
    int lt = PyObject_RichCompareBool(rows.ptr(), need.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    // Padding is called only when the row count is below min_data_length.
    if (lt) data = self.attr("_pad_short_data")(data);
    // None or an empty list selects default_indicators.
    py::object names = (!gauges.is_none() && py::len(gauges) > 0) ? gauges : self.attr("default_indicators");
    data = self.attr("_calculate_adaptive_gauges")(data, names);
    if (has_custom) data = self.attr("_add_custom_indicators")(data, custom);
    if (truthy(self.attr("enable_advanced_features"))) data = self.attr("_add_advanced_features")(data);
    if (truthy(self.attr("enable_market_regime"))) data = self.attr("_add_market_regime_features")(data);
    if (truthy(self.attr("enable_statistical_features"))) data = self.attr("_add_statistical_features")(data);
    // Gap filling comes after every feature-adding stage and before normalization.
    data = self.attr("_handle_nan_values")(data);
    data = self.attr("_normalize_features")(data);
    data = self.attr("_add_engineered_features")(data);
    korvane::log_info(logger(), "Data preprocessing completed. Shape: " + text(data.attr("shape")));
    return data;
}

// Argument types are checked before any stage runs. Ordinary failures are logged once at error
// level and re-raised unchanged.
py::object preprocess(py::object self, py::object market_data, py::object gauges, py::object custom) {
    korvane::require(gauges, Kind::List, "adaptive_gauges", true);
    korvane::require(custom, Kind::Dict, "custom_indicators", true);
    try {
        return run(self, market_data, gauges, custom);
    } catch (py::error_already_set &e) {
        if (ordinary(e)) korvane::log_error(logger(), "Data preprocessing failed: " + text(e.value()));
        throw;
    }
}

// A new instance is built from config on every call, and no custom indicators are passed to it.
py::object module_preprocess(py::object market_data, py::object gauges, py::object config) {
    korvane::require(gauges, Kind::List, "adaptive_gauges", true);
    korvane::require(config, Kind::Dict, "config", true);
    py::object inst = py::reinterpret_borrow<py::object>(g_class)(config);
    return inst.attr("preprocess_data")(market_data, gauges);
}

}  // namespace

bool own_methods(py::handle self) {
    // Subclass instances fail this exact-type test.
    if (g_class == nullptr || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(g_class)) return false;
    PyObject *state = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (state == nullptr) {
        // Failing to read the instance dict clears the error and counts as not plain.
        PyErr_Clear();
        return false;
    }
    py::dict inst = py::reinterpret_steal<py::dict>(state);
    py::handle ns = reinterpret_cast<PyTypeObject *>(g_class)->tp_dict;
    for (auto kv : inst)
        if (PyDict_Contains(ns.ptr(), kv.first.ptr()) == 1) return false;
    return true;
}

void init_driver(py::dict &ns) {
    def(ns, "preprocess_data", &preprocess,
        "Run the whole pipeline on an OHLCV frame and return the feature frame.\n\n"
        "adaptive_gauges: list of indicator names (None or [] for the defaults);\n"
        "custom_indicators: dict of column name -> callable(frame).",
        py::arg("market_data"), py::arg("adaptive_gauges") = py::none(), py::arg("custom_indicators") = py::none());
}

void init_module_function(py::module_ &m, py::handle cls) {
    // This reference is held and never released.
    g_class = cls.inc_ref().ptr();
    m.def("preprocess_data", &module_preprocess,
          "Build DataPreprocessor(config) and return its preprocess_data(market_data, adaptive_gauges).",
          py::arg("market_data"), py::arg("adaptive_gauges") = py::none(), py::arg("config") = py::none());
}

}  // namespace fp
