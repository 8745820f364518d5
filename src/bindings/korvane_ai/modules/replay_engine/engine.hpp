#pragma once

#include <pybind11/numpy.h>

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include "backtest/backtest.hpp"
#include "korvane/frame.hpp"

#include <vector>

namespace engine {

struct Bars {
    korvane::F64Array close;
    py::object index;  // labels for trade times (None: positions)
    bool frame = false;
};

// One map per round trip (entry/exit positions and index labels, side, prices, pnl...).
py::list trade_maps(const Bars &b, const std::vector<korvane::core::backtest::Trade> &trades);

py::handle np();

// run_backtest(data, strategy, initial_capital, commission, slippage) -> summary map
py::object run_impl(py::object self, py::object data, py::object strategy, py::object initial_capital,
                    py::object commission, py::object slippage);

// The bars-and-strategy run without the config form: the summary map.
py::dict run_bars(py::object self, py::object data, py::object strategy, double capital, double commission,
                  double slippage);

// Runs kept by identifier (memory, or PostgreSQL when database use is on).
void add_run_ops(py::module_ &m, py::dict &ns, py::object mod);
bool is_config(py::handle obj);

// Database use (trading.backtest_runs) while KORVANE_AI_ENABLE_DB is "true".
extern const char *const kRunColumns;
bool db_enabled();
py::list db_execute(py::handle self, const std::string &sql, py::tuple params, bool fetch);
void db_store(py::handle self, py::handle rec, bool insert);  // logs its own failure
py::object run_config(py::object self, py::object config);

// Writes `bytes` to `filepath` through a fresh temporary file in the same
// directory (O_EXCL), renamed over the target; OSError on failure.
void write_replacing(py::handle filepath, const std::string &bytes);

}  // namespace engine
