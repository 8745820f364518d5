// korvane_ai.utils.patch: importing it quiets the learning stack and makes the
// name `gym` load gymnasium.  Everything happens at import.
//
// A failure of the import-time sequence reaches the importer as the very
// exception raised, not pybind11's "initialization failed" ImportError.
#include "patch.hpp"

#include "korvane/passthrough.hpp"
#include "korvane/pydef.hpp"

namespace {

void init_patch(py::module_ m) {
    using namespace korvane::patch;
    m.doc() =
        "Gym to Gymnasium Monkey Patch\n"
        "This module intercepts gym imports and redirects them to gymnasium\n"
        "to eliminate deprecation warnings from dependencies like stable-baselines3";
    m.attr("sys") = korvane::imp("sys");
    m.attr("warnings") = korvane::imp("warnings");
    py::object mod = m.attr("__name__");
    py::object gym = korvane::python_def("patch_gym_imports", "", "", py::cpp_function(&patch_gym_imports), py::dict(),
                                         "Monkey patch gym imports to use gymnasium instead", mod);
    py::object setup = korvane::python_def("setup_comprehensive_warning_suppression", "", "",
                                           py::cpp_function(&setup_suppression), py::dict(),
                                           "Set up the most comprehensive warning suppression possible", mod);
    m.attr("patch_gym_imports") = gym;
    m.attr("setup_comprehensive_warning_suppression") = setup;
    setup();
    gym();
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) { init_patch(m); }
