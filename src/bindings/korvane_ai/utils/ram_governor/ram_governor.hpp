// Shared declarations of the ram_governor module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/runtime.hpp"

namespace ram_governor {

extern py::handle module_handle;  // this extension module (lives for the process)

// Fill the MemoryManager class namespace.
void init_buffers(py::dict ns);  // __init__ and the named buffers with their trim
void init_cache(py::dict ns);    // cache, memory figures, clean-ups, statistics

}  // namespace ram_governor
