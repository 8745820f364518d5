// Import-time patches: shared declarations.
#pragma once

#include "korvane/glue.hpp"

namespace korvane::patch {

// setup_comprehensive_warning_suppression(): environment, filters, loggers, tensorflow.
py::object setup_suppression();

// patch_gym_imports(): "gym" -> gymnasium alias and import hook.
py::object patch_gym_imports();

}  // namespace korvane::patch
