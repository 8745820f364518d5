#include "korvane/frame.hpp"

#include <cstring>

namespace korvane {

py::object numpy() { return imp("numpy"); }
py::object pandas() { return imp("pandas"); }

F64Array f64(py::handle values) {
    py::object np = numpy();
    py::object arr;
    if (py::hasattr(values, "to_numpy")) {
        arr = values.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    } else {
        arr = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    }
    return F64Array::ensure(np.attr("ascontiguousarray")(arr).attr("reshape")(-1));
}

F64Array column(py::handle frame, const char *name) { return f64(frame[py::str(name)]); }

F64Array new_f64(size_t n) { return F64Array(static_cast<py::ssize_t>(n)); }

F64Array to_array(const std::vector<double> &values) {
    F64Array a = new_f64(values.size());
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(double));
    return a;
}

py::object series(py::handle values, py::handle index, py::handle name) {
    return pandas().attr("Series")(values, py::arg("index") = index, py::arg("name") = name);
}

bool has_column(py::handle frame, const char *column) {
    return frame.attr("columns").attr("__contains__")(py::str(column)).cast<bool>();
}

}  // namespace korvane
