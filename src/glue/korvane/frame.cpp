/*
 * Moves data between pandas/numpy objects and C++ buffers. f64 turns any array-like into a
 * contiguous 1-D float64 array. column locates a frame column by label and checks its length
 * against the row count before handing it back. The remaining helpers build new arrays or Series;
 * numpy and pandas are fetched through imp at each use.
 */
#include "korvane/frame.hpp"

#include "korvane/log.hpp"

#include <algorithm>
#include <cstring>

namespace korvane {

py::object numpy() { return imp("numpy"); }
py::object pandas() { return imp("pandas"); }

namespace {

[[noreturn]] void value_error(const std::string &msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
}

std::string label_text(py::handle label) { return py::repr(label).cast<std::string>(); }

}  // namespace

F64Array f64(py::handle values) {
    py::object np = numpy();
    py::object arr;
    // Objects with to_numpy, such as a Series or a pandas array, are converted with na_value=nan,
    // so missing values of nullable dtypes come out as NaN instead of failing the float cast.
    if (py::hasattr(values, "to_numpy")) {
        arr = values.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    } else {
        arr = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    }
    F64Array a = F64Array::ensure(np.attr("ascontiguousarray")(arr));
    // ensure gives an empty array instead of raising when the conversion fails, hence this
    // explicit check.
    if (!a) throw py::type_error("values cannot be read as float64 numbers");
    // One axis of data: (n,), (n, 1), (1, n)... Anything wider is several
    // series, and flattening it would read as a longer one.
    py::ssize_t longest = 1;
    // Example: shape (5, 1) gives longest 5 and size 5, so it is accepted; shape (5, 2) gives size
    // 10 > 5 and raises.
    for (py::ssize_t d = 0; d < a.ndim(); ++d) longest = std::max(longest, a.shape(d));
    if (a.size() > longest)
        value_error("expected one column of values, got an array of shape " + str_of(py::object(a.attr("shape"))));
    if (a.ndim() == 1) return a;
    return F64Array::ensure(a.attr("reshape")(-1));
}

size_t rows(py::handle frame) { return py::len(frame.attr("index")); }

size_t column_position(py::handle frame, py::handle label) {
    py::object columns = frame.attr("columns");
    if (py::hasattr(columns, "get_loc")) {
        // An int for exactly one column; a slice or mask when the label is
        // repeated or selects a group of a MultiIndex; KeyError when absent.
        py::object loc = columns.attr("get_loc")(label);
        // Bool is excluded because it subclasses int; a slice or a mask falls through to the
        // repeated-label ValueError.
        if (PyLong_Check(loc.ptr()) && !PyBool_Check(loc.ptr())) return loc.cast<size_t>();
    } else {
        // Without get_loc, the labels are compared one by one with ==; `at` keeps the last match,
        // and only a single match is accepted.
        py::list all(columns);
        size_t count = 0, at = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            int eq = PyObject_RichCompareBool(all[i].ptr(), label.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) ++count, at = i;
        }
        if (count == 0) throw py::key_error(label_text(label));
        if (count == 1) return at;
    }
    value_error("column label " + label_text(label) +
                " names more than one column of the frame; give each column its own label");
}

F64Array column(py::handle frame, py::handle label, size_t rows) {
    // Called only for its checks, so an absent or repeated label raises before frame[label] is
    // read.
    column_position(frame, label);
    F64Array a = f64(frame[label]);
    if (static_cast<size_t>(a.size()) != rows)
        value_error("column " + label_text(label) + " holds " + std::to_string(a.size()) + " values for " +
                    std::to_string(rows) + " rows");
    return a;
}

F64Array column(py::handle frame, const char *label, size_t rows) { return column(frame, py::str(label), rows); }

F64Array column(py::handle frame, const char *label) { return column(frame, py::str(label), rows(frame)); }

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
