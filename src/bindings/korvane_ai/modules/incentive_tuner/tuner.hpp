// korvane_ai.modules.incentive_tuner: shared declarations of the binding files.
#pragma once

#include "korvane/glue.hpp"
#include "reward/shaper.hpp"

namespace korvane::tuner {

// C++ state of one RewardShaper, kept in the instance __dict__ as `_core`.
struct Core {
    core::reward::Shaper s;
};

Core &core_of(py::handle self);
void init_core_type(py::module_ m);
void fill_properties(py::dict ns);
// Methods and properties of RewardShaper, added to its class namespace.
void fill_shaper_namespace(py::module_ m, py::dict ns);

}  // namespace korvane::tuner
