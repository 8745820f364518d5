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
// pandas' nullable values become NaN). Values spread over more than one axis (a
// frame of several columns, a 2-D block) raise ValueError instead of being
// flattened into a longer series.
F64Array f64(py::handle values);

// Rows of a frame: len(frame.index).
size_t rows(py::handle frame);

// frame[label] as a contiguous float64 array of exactly `rows` values, checked
// before any buffer is sized from it: an absent label raises KeyError; a label
// that names more than one column (repeated, or a level of a MultiIndex) and a
// column of another length raise ValueError.
F64Array column(py::handle frame, py::handle label, size_t rows);
F64Array column(py::handle frame, const char *label, size_t rows);
// The same with rows(frame).
F64Array column(py::handle frame, const char *label);

// The position of `label` among the frame's columns; raises as column() does
// for an absent or repeated label.
size_t column_position(py::handle frame, py::handle label);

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
