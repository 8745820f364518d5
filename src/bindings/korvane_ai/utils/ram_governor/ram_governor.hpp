// Shared declarations of the ram_governor module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/process.hpp"
#include "korvane/runtime.hpp"

namespace ram_governor {

extern py::handle module_handle;  // this extension module (lives for the process)

// Fill the MemoryManager class namespace.
void init_buffers(py::dict ns);  // __init__ and the named buffers with their trim
void init_cache(py::dict ns);    // cache, memory figures, clean-ups, statistics
void init_process(py::dict ns);  // the `process` property

// A manager serves the process that made it.  In a forked child its first use
// gives it a lock of its own, a process handle on the child and the child's
// exit hook; buffers and cache stay as the child's copy (process.cpp).
void take_over(py::handle self);
inline void own(py::handle self) { korvane::own_at_use(self, take_over); }
// The manager's lock, as this process's own.
inline py::object lock_of(py::handle self) { return korvane::owned_attr(self, KORVANE_NAME("_lock"), take_over); }

}  // namespace ram_governor
