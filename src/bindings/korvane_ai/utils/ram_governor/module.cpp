// korvane_ai.utils.ram_governor: named buffers, a bounded cache with time to
// live, memory figures and clean-ups, with one process-wide manager.
#include "ram_governor.hpp"
#include "korvane/pysig.hpp"

using namespace ram_governor;

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    py::options options;
    options.disable_function_signatures();  // documentation texts stay exactly as written
    m.doc() = "Memory manager: buffers, cache and clean-up.";
    module_handle = m;
    korvane::bind_get_logger(m);

    py::dict ns;
    ns["__doc__"] = "Manages memory usage, caching, and cleanup.";
    init_buffers(ns);
    init_cache(ns);
    init_process(ns);
    korvane::new_class(m, "MemoryManager", py::make_tuple(), ns);
    m.attr("_ram_governor") = m.attr("MemoryManager")();

    py::handle mod = m;
    m.def("get_ram_governor", [mod]() { return mod.attr("_ram_governor"); }, "Get the global memory manager instance.");
    m.def("auto_cleanup", [mod]() { mod.attr("_ram_governor").attr("auto_cleanup")(); },
          "Convenience function for automatic cleanup.");
    m.def("force_cleanup", [mod]() { mod.attr("_ram_governor").attr("force_cleanup")(); },
          "Convenience function for forced cleanup.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
