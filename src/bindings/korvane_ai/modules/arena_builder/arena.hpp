// Environment builder: shared declarations of the module's files.
#pragma once

#include "korvane/glue.hpp"

namespace korvane::arena_builder {

py::module_ builder_module();

// Settings map for BaseEnvironment / DataPreprocessor from a configuration:
// a plain dict as it is, another mapping copied, a configuration object read
// through its `trading` section and get(key, default).
py::object environment_settings(py::object config);
py::object preprocessor_settings(py::object config);

// Bar frame (open, high, low, close, volume) plus the caller's indicator columns.
py::object bar_frame(py::object ohlcv, py::object indicators);

// Feature frame with the price and volume columns turned back into raw values,
// so the environment trades at real prices.
py::object with_raw_prices(py::object preprocessor, py::object features);

// Creates KorvaneEnvironment(BaseEnvironment) on the module.
void init_environment_class(py::module_ m);

}  // namespace korvane::arena_builder
