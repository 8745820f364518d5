// CSV files, caller frames and the MetaTrader5 placeholder.
#include "feed_hub.hpp"

#include <vector>

namespace feed_hub {
namespace {

bool g_reader_takes_infer = false;  // set once at module import

[[noreturn]] void value_error(const std::string &msg) {
    korvane::raise(korvane::builtin("ValueError"), msg);
}

// Reading options: index column 0, dates parsed, date format inferred, with
// the caller's options laid over them.  A reader without the format-inference
// option infers by default, so the option is left out for it.
py::dict reading_options(py::dict kwargs) {
    py::dict params;
    params["index_col"] = 0;
    params["parse_dates"] = true;
    params["infer_datetime_format"] = true;
    for (auto kv : kwargs) params[kv.first] = kv.second;
    if (!g_reader_takes_infer && params.contains("infer_datetime_format")) params.attr("pop")("infer_datetime_format");
    return params;
}

// The reader leaves an index column as text when some of its dates do not
// parse or their formats differ; that would hand on bars without a time axis,
// so such a file is refused with the values at fault.  A text column that is
// mostly not dates (symbols, names) stays as it is.
void check_dates(py::handle df, py::dict params, py::handle path) {
    if (params["index_col"].is_none() || params["parse_dates"].ptr() != Py_True) return;
    py::object pd = pandas();
    py::object idx = df.attr("index");
    py::object types = pd.attr("api").attr("types");
    if (py::isinstance(idx, pd.attr("MultiIndex")) || py::isinstance(idx, pd.attr("DatetimeIndex"))) return;
    if (!types.attr("is_object_dtype")(idx).cast<bool>() && !types.attr("is_string_dtype")(idx).cast<bool>()) return;
    py::object present = idx.attr("notna")();
    py::object uniques = idx[present].attr("unique")();
    size_t n = py::len(uniques);
    if (n == 0) return;
    py::object parsed = pd.attr("to_datetime")(uniques.attr("astype")("str"), py::arg("errors") = "coerce",
                                               py::arg("format") = "mixed", py::arg("utc") = true);
    py::object bad_mask = parsed.attr("isna")();
    size_t bad = py::len(uniques[bad_mask]);
    if (bad * 2 > n) return;
    std::string where = "index column " + korvane::str_of(py::repr(idx.attr("name"))) + " of " + korvane::str_of(path);
    if (bad == 0)
        value_error("Dates in " + where +
                    " mix formats or time zones, so they cannot form one date index; pass date_format "
                    "(or parse_dates=False) to read them");
    py::object bad_values = uniques[bad_mask];
    py::object rows = py::module_::import("numpy").attr("flatnonzero")(idx.attr("isin")(bad_values));
    std::string list;
    size_t shown = 0;
    for (auto r : rows) {
        if (shown == 5) {
            list += ", ...";
            break;
        }
        size_t row = r.cast<size_t>();
        list += std::string(shown ? ", " : "") + korvane::str_of(py::repr(idx[py::int_(row)])) + " (data row " +
                std::to_string(row + 1) + ")";
        ++shown;
    }
    value_error("Unparseable dates in " + where + ": " + list);
}

}  // namespace

void prepare_loaders() {
    g_reader_takes_infer = korvane::imp("inspect")
                               .attr("signature")(pandas().attr("read_csv"))
                               .attr("parameters")
                               .attr("__contains__")("infer_datetime_format")
                               .cast<bool>();
}

py::object load_csv(py::object self, py::object file_path, py::dict kwargs) {
    py::object logger = self.attr("logger");
    return guarded(logger, "Error loading CSV data: ", [&]() -> py::object {
        py::object path = korvane::imp("pathlib").attr("Path")(file_path);
        std::string text = korvane::str_of(path);
        korvane::log_info(logger, "Loading CSV data from: " + text);
        if (!path.attr("exists")().cast<bool>())
            korvane::raise(korvane::builtin("FileNotFoundError"), "CSV file not found: " + text);
        py::dict params = reading_options(kwargs);
        py::object df = pandas().attr("read_csv")(path, **params);
        check_dates(df, params, path);
        df = self.attr("_standardize_columns")(df);
        korvane::log_info(logger, "Successfully loaded CSV data: " + shape_text(df));
        return df;
    });
}

py::object load_variable(py::object self, py::object data, py::dict) {
    py::object logger = self.attr("logger");
    return guarded(logger, "Error loading variable data: ", [&]() -> py::object {
        if (!py::isinstance(data, pandas().attr("DataFrame"))) value_error("Input data must be a pandas DataFrame");
        korvane::log_info(logger, "Loading variable data: " + shape_text(data));
        py::object df = self.attr("_standardize_columns")(data);
        korvane::log_info(logger, "Successfully loaded variable data: " + shape_text(df));
        return df;
    });
}

py::object load_metatrader5(py::object self, py::dict) {
    py::object logger = self.attr("logger");
    return guarded(logger, "Error loading MetaTrader5 data: ", [&]() -> py::object {
        korvane::log_info(logger, "Loading MetaTrader5 data");
        korvane::log_warning(logger, "MetaTrader5 integration not yet implemented");
        return pandas().attr("DataFrame")();
    });
}

}  // namespace feed_hub
