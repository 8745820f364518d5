// korvane_ai.controller.replay_service: BacktestController over BacktestModel.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/sessions.hpp"

namespace replay {

extern korvane::sessions::Kind kind;  // BacktestModel, ModelModel, "Backtest session"

void add_lifecycle(py::handle module_name, py::dict ns);  // lifecycle.cpp
void add_results(py::handle module_name, py::dict ns);    // results.cpp

}  // namespace replay
