// Helpers for modules whose state lives in Python objects shared between
// threads: holding a threading lock from C++, the wall clock, and the
// `get_logger` every module exposes.
#pragma once

#include "korvane/once.hpp"
#include "korvane/pyclass.hpp"

namespace korvane {

// Holds a Python lock (threading.Lock / RLock) for a C++ scope.  acquire()
// releases the GIL while it blocks, so waiting never stalls other threads.
class PyLockGuard {
public:
    explicit PyLockGuard(py::handle lock);
    ~PyLockGuard();
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;
    void unlock();  // release early; the destructor then does nothing

private:
    py::object lock_;
    bool held_ = false;
};

// time.time(), looked up at every call so a patched clock is honoured.
double wall_clock();
py::object wall_clock_obj();

// Sets m.get_logger to korvane_ai.utils.logger.get_logger, or, only when that
// import fails with ImportError, to a fallback answering logging.getLogger(name).
// Returns the function.
py::object bind_get_logger(py::module_ m);

}  // namespace korvane
