// korvane_ai.actor_nets: the attention policy network.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/torchnn.hpp"

namespace actor_nets {

namespace tn = korvane::torchnn;

// Binds TransformerBlock and KorvaneAIConfig on the module: from the package,
// else from top-level modules, else the stand-in classes of fallback.cpp.
void import_deps(py::module_ m);
void define_fallbacks(py::module_ m);

}  // namespace actor_nets
