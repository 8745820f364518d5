// korvane_ai.config: section dataclasses, algorithm keyword maps and the
// configuration object built from them.
#pragma once

#include "korvane/glue.hpp"

namespace korvane::config {

// Creates the nine section dataclasses on `m` (ModelConfig ... DataSourceConfig).
void init_sections(py::module_ m);

// Creates KorvaneAIConfig on `m` (needs the sections).
void init_config(py::module_ m);

// Fresh keyword map for an upper-cased algorithm name, or None when unknown.
py::object algorithm_defaults(const std::string &name);

// Names of the algorithms that have keyword maps, in a fixed order.
py::list algorithm_names();

}  // namespace korvane::config
