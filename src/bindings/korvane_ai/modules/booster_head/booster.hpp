// Gradient-boosted tree member: shared declarations of the module's files.
#pragma once

#include "korvane/glue.hpp"

namespace korvane::booster {

// The extension module itself (its xgb / xgb_error / KorvaneAIConfig /
// get_logger attributes are read at call time, as module globals would be).
py::module_ booster_module();

// Fills the class namespace with the methods of XGBoostModule.
void fill_methods(py::dict &ns, py::object module_name);

}  // namespace korvane::booster
