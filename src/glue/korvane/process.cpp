#include "korvane/process.hpp"

#include "korvane/once.hpp"
#include "korvane/pyclass.hpp"

namespace korvane {

void at_exit(py::object fn) {
    pid_t owner = this_process();
    imp("atexit").attr("register")(py::cpp_function([owner, fn = std::move(fn)]() {
        if (this_process() == owner) fn();
    }));
}

void abandon(py::handle obj) {
    // never freed: what it holds must outlive the interpreter's clean-up
    KORVANE_ONCE_AS(py::list, py::list()).append(obj);
}

}  // namespace korvane
