// MemoryManager in a forked child.  The child inherits a handle on its parent
// (so its figures would be the parent's) and the lock, which a parent thread
// may have held at the fork.  Its first use gives it a lock of its own and a
// handle on itself, and registers cleanup_all for the child; the inherited
// ones are kept referenced for good, never used.
#include "ram_governor.hpp"

#include "korvane/pydef.hpp"

namespace ram_governor {

void take_over(py::handle self) {
    pid_t parent = korvane::owner_of(self);
    py::object lock = korvane::imp("threading").attr("RLock")();
    // a handle on the parent becomes one on this process; one pointed elsewhere stays
    py::object process = py::getattr(self, "_process", py::none());
    py::object pid = py::getattr(process, "pid", py::none());
    if (process.is_none() || (PyLong_Check(pid.ptr()) && pid.cast<long>() == parent)) {
        process = korvane::imp("psutil").attr("Process")();
    }
    if (!korvane::adopt(self, {{"_lock", lock}, {"_process", process}})) return;
    korvane::at_exit(self.attr("cleanup_all"));
}

namespace {

py::object get_process(py::object self) {
    own(self);
    return self.attr(KORVANE_NAME("_process"));
}

void set_process(py::object self, py::object process) {
    own(self);
    self.attr(KORVANE_NAME("_process")) = process;
}

}  // namespace

void init_process(py::dict ns) {
    // a property, so that a child reading it is answered with itself
    py::object mod = module_handle.attr("__name__");
    py::object getter = korvane::python_def("process", "self", "self", py::cpp_function(&get_process), py::dict(),
                                            "psutil.Process of this process.", mod);
    py::object setter = korvane::python_def("process", "self, value", "self, value", py::cpp_function(&set_process),
                                            py::dict(), nullptr, mod);
    for (py::object f : {getter, setter}) f.attr("__qualname__") = "MemoryManager.process";
    ns["process"] = korvane::property(getter, setter);
}

}  // namespace ram_governor
