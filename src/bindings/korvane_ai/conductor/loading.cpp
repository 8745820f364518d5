// Market data through the data source manager; the facade adds nothing but
// the check that the manager is there.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// Source must be text; every other keyword argument is handed unchanged to the feed hub's
// load_data, and the hub's answer is returned as is.
py::object load_data(py::object self, py::object source, py::dict kwargs) {
    require(source, Kind::Str, "source");
    py::object hub = self.attr("feed_hub");
    // Only None counts as missing here, so any other hub object is called even if it is falsy.
    if (hub.is_none()) throw py::value_error("DataSourceManager is not initialized");
    return hub.attr("load_data")(source, **kwargs.attr("copy")());
}

// Start, end and period may be left at their None defaults, which the trailing true lets through;
// interval must always be text.
py::object load_yfinance(py::object self, py::object symbols, py::object start, py::object end, py::object interval,
                         py::object period, py::dict kwargs) {
    require(start, Kind::Str, "start_date", true);
    require(end, Kind::Str, "end_date", true);
    require(interval, Kind::Str, "interval");
    require(period, Kind::Str, "period", true);
    // Goes through self.load_data rather than the local function, so the hub check and any
    // override apply; load_yfinance_data("AAPL") becomes load_data("yfinance", symbols="AAPL",
    // start_date=None, end_date=None, interval="1d", period=None).
    return self.attr("load_data")("yfinance", py::arg("symbols") = symbols, py::arg("start_date") = start,
                                  py::arg("end_date") = end, py::arg("interval") = interval,
                                  py::arg("period") = period, **kwargs);
}

// The path is not checked here and reaches the hub under the key file_path.
py::object load_csv(py::object self, py::object path, py::dict kwargs) {
    return self.attr("load_data")("csv", py::arg("file_path") = path, **kwargs);
}

// The caller's frame reaches the hub under the key data, with no check of its type.
py::object load_variable(py::object self, py::object data, py::dict kwargs) {
    return self.attr("load_data")("variable", py::arg("data") = data, **kwargs);
}

}  // namespace

// Each entry pairs the parameter list callers see, defaults included, with the argument list
// handed to the C++ callable and the docstring.
void add_loading(py::dict ns) {
    ns["load_data"] = def("load_data", "self, source, **kwargs", "self, source, kwargs", py::cpp_function(&load_data),
                          "Load market data through the data source manager.\n\n"
                          "Args:\n    source: \"yfinance\", \"csv\", \"variable\" or \"metatrader5\".\n"
                          "    **kwargs: source-specific parameters.\n\n"
                          "Returns:\n    The loaded data frame.\n\n"
                          "Raises:\n    ValueError: when the data source manager is not initialized.");
    // The interval default '1d' comes from this parameter text, not from the C++ function.
    ns["load_yfinance_data"] = def(
        "load_yfinance_data", "self, symbols, start_date=None, end_date=None, interval='1d', period=None, **kwargs",
        "self, symbols, start_date, end_date, interval, period, kwargs", py::cpp_function(&load_yfinance),
        "Load data from Yahoo Finance.\n\n"
        "Args:\n    symbols: one ticker or a list of tickers.\n    start_date: 'YYYY-MM-DD' or None.\n"
        "    end_date: 'YYYY-MM-DD' or None.\n    interval: bar interval.\n    period: period text or None.\n"
        "    **kwargs: additional yfinance parameters.\n\nReturns:\n    A data frame of OHLCV data.");
    ns["load_csv_data"] = def("load_csv_data", "self, file_path, **kwargs", "self, file_path, kwargs",
                              py::cpp_function(&load_csv),
                              "Load data from a CSV file.\n\n"
                              "Args:\n    file_path: path of the CSV file.\n    **kwargs: additional CSV reader parameters.\n\n"
                              "Returns:\n    A data frame of market data.");
    ns["load_variable_data"] = def("load_variable_data", "self, data, **kwargs", "self, data, kwargs",
                                   py::cpp_function(&load_variable),
                                   "Load data from a data frame held by the caller.\n\n"
                                   "Args:\n    data: the data frame.\n    **kwargs: additional parameters.\n\n"
                                   "Returns:\n    A data frame of market data.");
}

}  // namespace korvane::conductor
