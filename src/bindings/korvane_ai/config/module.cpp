// The package's configuration object: sections with defaults, mapping-style
// top-level settings, switches and the learning agents' keyword maps.
#include "config.hpp"
#include "korvane/pysig.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Configuration object of korvane_ai: sections, switches and algorithm settings.";
    korvane::config::init_sections(m);
    korvane::config::init_config(m);
    m.def("algorithm_names", &korvane::config::algorithm_names,
          "Names of the algorithms that get_algorithm_config knows, upper-cased.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
