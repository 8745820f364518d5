// EnsembleCalibrator: the ensemble member of the facade's registry.  It keeps
// no model of its own; calibrating records which trained members the ensemble
// combines and on how many samples, and answers that as a mutable map.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

namespace {

py::object def(const char *name, const char *params, const char *call, py::object impl, const char *doc) {
    return korvane::python_def(name, params, call, std::move(impl), py::dict(), doc,
                               py::str("korvane_ai.modules.calibration"));
}

void init(py::object self) {
    self.attr("is_calibrated") = false;
    self.attr("calibration_history") = py::list();
}

py::dict calibrate(py::object self, py::object models, py::object data) {
    korvane::require(models, korvane::Kind::Dict, "models");
    py::list members;
    for (auto kv : py::reinterpret_borrow<py::dict>(models)) {
        // The calibrator itself sits in the same map under "ensemble".
        if (kv.second.is_none() || kv.second.is(self)) continue;
        members.append(kv.first);
    }
    long samples = PyObject_HasAttrString(data.ptr(), "__len__") ? static_cast<long>(py::len(data)) : 0;
    py::dict result;
    result["status"] = "completed";
    result["members"] = members;
    result["samples"] = samples;
    self.attr("is_calibrated") = true;
    self.attr("calibration_history").attr("append")(result.attr("copy")());
    return result;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Ensemble calibration member of the framework facade.";
    py::dict ns;
    ns["__doc__"] = "Ensemble calibrator: records the members and data that the ensemble was calibrated on.";
    ns["__init__"] = def("__init__", "self", "self", py::cpp_function([](py::object self) { init(self); }),
                         "Start uncalibrated, with an empty calibration history.");
    ns["calibrate"] = def(
        "calibrate", "self, models, data", "self, models, data", py::cpp_function(&calibrate),
        "Calibrate over the facade's model map and the training data.\n\n"
        "Args:\n    models: map of model name to instance (None for members not built).\n"
        "    data: the training data.\n\n"
        "Returns:\n    A new map: status \"completed\", the names of the present members, the sample count.");
    korvane::new_class(m, "EnsembleCalibrator", py::tuple(), ns);
}
