// Cleaning, validation, padding and the missing-value policy.
#include "fp.hpp"

#include "indicators/features.hpp"
#include "indicators/parallel.hpp"

#include <vector>

namespace fp {

namespace {

namespace ci = korvane::core::indicators;
// The order matters: validate reads cols[0..3] as open, high, low and close.
const char *const kRequired[5] = {"open", "high", "low", "close", "volume"};

// Only object and pandas string columns are tried as dates. Numeric columns never are.
bool is_text_dtype(py::handle dtype) {
    return dtype.equal(np().attr("dtype")("O")) || py::isinstance(dtype, pd().attr("StringDtype"));
}

// Removes date columns in two ways: by name, compared after lowercasing (so "Timestamp" counts),
// or as text columns that to_datetime converts completely. Next it drops every remaining
// non-numeric column. Last it fills gaps, all on a copy.
py::object clean_data(py::object self, py::object data) {
    py::object df = copy_frame(data);
    py::list date_cols;
    py::object date_names = py::make_tuple("timestamp", "date", "time", "datetime");
    for (py::handle label : df.attr("columns")) {
        korvane::column_position(df, label);  // one column per label
        if (date_names.attr("__contains__")(label.attr("lower")()).cast<bool>()) {
            date_cols.append(label);
            continue;
        }
        py::object column = df[label];
        if (!is_text_dtype(column.attr("dtype"))) continue;
        // A text column counts as dates only when the whole column converts. Any Python error
        // during the conversion leaves the column for the non-numeric step.
        try {
            QuietWarnings quiet;
            pd().attr("to_datetime")(column);
            date_cols.append(label);
        } catch (py::error_already_set &) {
            // not convertible: not a date column
        }
    }
    if (py::len(date_cols)) {
        korvane::log_info(logger(), "Removing date columns: " + text(date_cols));
        df = df.attr("drop")(py::arg("columns") = date_cols);
    }
    py::list numeric_types;
    numeric_types.append(np().attr("number"));
    // np.number does not cover bool, so bool columns are removed below as non-numeric.
    py::object numeric = df.attr("select_dtypes")(py::arg("include") = numeric_types).attr("columns");
    py::list non_numeric;
    for (py::handle label : df.attr("columns"))
        if (!numeric.attr("__contains__")(label).cast<bool>()) non_numeric.append(label);
    if (py::len(non_numeric)) {
        korvane::log_warning(logger(), "Removing non-numeric columns: " + text(non_numeric));
        df = df.attr("drop")(py::arg("columns") = non_numeric);
    }
    // Forward fill, then back fill, then 0. Example: [NaN, 2, NaN] becomes [2, 2, 2], and an
    // all-NaN column becomes all 0.
    if (df.attr("isna")().attr("values").attr("any")().cast<bool>())
        df = df.attr("ffill")().attr("bfill")().attr("fillna")(0);
    return df;
}

// The checks run in order: type, emptiness, all missing required columns reported together,
// negative values, then OHLC ordering. The first failure raises a ValueError.
void validate(py::object self, py::object md) {
    if (!py::isinstance(md, pd().attr("DataFrame"))) fail(PyExc_ValueError, "market_data must be a pandas DataFrame");
    if (nrows(md) == 0) fail(PyExc_ValueError, "market_data cannot be empty");
    py::list missing;
    py::object columns = md.attr("columns");
    for (const char *c : kRequired)
        if (!columns.attr("__contains__")(c).cast<bool>()) missing.append(c);
    if (py::len(missing)) fail(PyExc_ValueError, "Missing required columns: " + text(missing));
    const std::size_t n = nrows(md);
    // col also raises when a required label is repeated.
    F64Array cols[5];
    for (int k = 0; k < 5; ++k) {
        cols[k] = col(md, kRequired[k], n);
        // NaN passes the negative test, because NaN < 0 is false. It is then caught by the
        // ordering check.
        for (double v : korvane::view(cols[k]))
            if (v < 0) fail(PyExc_ValueError, std::string("Negative values found in ") + kRequired[k] + " column");
    }
    auto o = korvane::view(cols[0]), h = korvane::view(cols[1]), l = korvane::view(cols[2]),
         c = korvane::view(cols[3]);
    // Negated >= so that a missing value fails its test.
    const std::span<const double> *pairs[5][2] = {{&h, &l}, {&h, &o}, {&h, &c}, {&o, &l}, {&c, &l}};
    for (auto &p : pairs) {
        auto a = *p[0], b = *p[1];
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] >= b[i])) fail(PyExc_ValueError, "OHLC data consistency check failed");
    }
}

// The comparison is done in Python, so min_data_length may be any comparable Python number.
// Example: 30 rows with a minimum of 50 gives 20 copies of row 0 placed in front, and the index is
// reset to 0..49.
py::object pad_short(py::object self, py::object md) {
    py::int_ n(nrows(md));
    py::object need = self.attr("min_data_length");
    int ge = PyObject_RichCompareBool(n.ptr(), need.ptr(), Py_GE);
    // PyObject_RichCompareBool answers -1 when the comparison raised.
    if (ge < 0) throw py::error_already_set();
    if (ge) return md;
    py::object pad = need - n;
    korvane::log_warning(logger(),
                         "Data too short (" + text(n) + " rows), padding with " + text(pad) + " rows");
    py::list first;
    first.append(0);
    // [0] * pad is a list of pad zeros, so iloc repeats the first row pad times.
    py::object rows = md.attr("iloc")[first * pad];
    py::list parts;
    parts.append(rows);
    parts.append(md);
    return pd().attr("concat")(parts, py::arg("ignore_index") = true);
}

// v != v holds only for NaN.
bool has_nan(const F64Array &x) {
    for (double v : korvane::view(x))
        if (v != v) return true;
    return false;
}

// Uses two paths. Float64 columns with gaps are filled natively, in parallel and without the GIL.
// Columns of other dtypes are filled through pandas. Columns other than the five base columns are
// forward filled first. The base columns are only back filled and then zero filled.
py::object handle_nan(py::object self, py::object data) {
    py::object df = copy_frame(data);
    py::object base = py::make_tuple("open", "high", "low", "close", "volume");
    py::object float64 = np().attr("dtype")("float64");
    const std::size_t n = nrows(df);
    std::size_t remaining = 0;
    // float64 columns with gaps are filled natively, all at once below
    std::vector<py::object> labels;
    std::vector<F64Array> inputs;
    std::vector<char> forward;
    for (py::handle label : py::list(df.attr("columns"))) {
        korvane::column_position(df, label);  // one column per label
        py::object column = df[label];
        // Every label outside the five base names counts as an indicator column.
        const bool indicator = !base.attr("__contains__")(label).cast<bool>();
        if (py::object(column.attr("dtype")).equal(float64)) {
            F64Array x = korvane::column(df, label, n);
            if (!has_nan(x)) continue;
            labels.push_back(py::reinterpret_borrow<py::object>(label));
            inputs.push_back(std::move(x));
            // The forward flag is true for indicator columns and false for base columns.
            forward.push_back(indicator);
            continue;
        }
        if (!column.attr("hasnans").cast<bool>()) continue;
        if (indicator) column = column.attr("ffill")();
        column = column.attr("bfill")().attr("fillna")(0);
        // Only the pandas path adds to this count.
        remaining += column.attr("isna")().attr("sum")().cast<std::size_t>();
        put(df, label, column);
    }
    // columns this run made are filled where they lie (see PrivateRun)
    std::vector<F64Array> outs(labels.size());
    std::vector<char> in_place(labels.size(), 0);
    for (std::size_t j = 0; j < outs.size(); ++j) {
        // When rewritable answers true, outs[j] is already the frame's own array and is filled
        // where it lies. Otherwise a fresh array is allocated.
        in_place[j] = rewritable(labels[j], inputs[j], outs[j]);
        if (!in_place[j]) outs[j] = korvane::new_f64(n);
    }
    {
        py::gil_scoped_release nogil;
        // Each task writes only its own outs[j]. The work size is the total cell count, n times
        // the number of columns.
        ci::parallel_for(outs.size(), n * outs.size(), [&](std::size_t j) {
            ci::fill_gaps(korvane::view(inputs[j]), forward[j] != 0, korvane::mview(outs[j]));
        });
    }
    // Columns filled in place need no put, because the frame already holds that array.
    for (std::size_t j = 0; j < outs.size(); ++j)
        if (!in_place[j]) put(df, labels[j], outs[j]);
    korvane::log_debug(logger(), "Handled NaN values. Remaining NaN: " + std::to_string(remaining));
    return df;
}

}  // namespace

void init_cleaning(py::dict &ns) {
    def(ns, "_clean_data", &clean_data, "Drop date and non-numeric columns, fill missing values.", py::arg("data"));
    def(ns, "_validate_market_data", &validate, "Raise ValueError unless the frame is a valid OHLCV frame.",
        py::arg("market_data"));
    def(ns, "_pad_short_data", &pad_short, "Lengthen a short frame to min_data_length rows with copies of its first row.",
        py::arg("market_data"));
    def(ns, "_handle_nan_values", &handle_nan, "Fill the gaps left by rolling windows.", py::arg("data"));
}

}  // namespace fp
