// numpy / pandas access: contiguous float64 columns in, arrays and Series out.
#pragma once

#include <pybind11/numpy.h>

#include "korvane/pyclass.hpp"

#include <span>
#include <string>
#include <vector>

namespace korvane {

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Any array-like / Series as a C-contiguous float64 1-D array (copies only when needed;
// pandas' nullable values become NaN).
F64Array f64(py::handle values);

// df[column] as a contiguous float64 array.
F64Array column(py::handle frame, const char *column);

inline std::span<const double> view(const F64Array &a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

// New float64 array of n values (uninitialised) and a mutable view on it.
F64Array new_f64(size_t n);
inline std::span<double> mview(F64Array &a) { return {a.mutable_data(), static_cast<size_t>(a.size())}; }
F64Array to_array(const std::vector<double> &values);

// pandas.Series(values, index=index, name=name)
py::object series(py::handle values, py::handle index, py::handle name = py::none());

py::object numpy();
py::object pandas();

bool has_column(py::handle frame, const char *column);

}  // namespace korvane
