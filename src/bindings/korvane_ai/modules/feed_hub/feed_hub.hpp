// DataSourceManager: market bars from Yahoo Finance, CSV files and caller
// frames, all leaving through one column standardisation (OhlcvFrame).
#pragma once

#include "korvane/glue.hpp"

#include <string>

namespace feed_hub {

// The feed_hub module itself: loaders read `yf` and `is_yfinance_available`
// from its namespace at call time, as module globals are read.
py::handle module();
void set_module(py::handle m);

// pandas, imported at module import (no function-local static: its guard
// could deadlock against the GIL).
py::object pandas();
std::string shape_text(py::handle frame);

// Runs body(); a failure is logged as prefix + its text and raised again unchanged.
template <typename F>
py::object guarded(py::handle logger, const char *prefix, F &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        korvane::log_error(logger, prefix + korvane::error_text(e));
        throw;
    } catch (const std::exception &e) {
        korvane::log_error(logger, prefix + korvane::error_text(e));
        throw;
    }
}

// standardize.cpp
py::dict column_mapping();
py::object standardize(py::object self, py::object data);

// loaders.cpp
void prepare_loaders();  // at module import
py::object load_csv(py::object self, py::object file_path, py::dict kwargs);
py::object load_variable(py::object self, py::object data, py::dict kwargs);
py::object load_metatrader5(py::object self, py::dict kwargs);

// yahoo.cpp
py::object load_yfinance(py::object self, py::object symbols, py::object start_date, py::object end_date,
                         py::object interval, py::object period, py::object auto_adjust, py::object prepost,
                         py::object threads, py::object proxy, py::object rounding, py::object timeout,
                         py::dict kwargs);

}  // namespace feed_hub
