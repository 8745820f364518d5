// The stable-baselines3 / sb3-contrib agent wrapper.  Each package is imported
// on its own: a missing one leaves only its own algorithms unavailable.
#include "zoo.hpp"

#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

namespace korvane::zoo {
namespace {

// Set once at module initialisation and read through zoo_module by the other files of this class.
py::handle g_module;

// Used as get_logger only when neither import route finds the project logger.
py::object fallback_logger(py::object name) { return korvane::std_logger(py::str(name).cast<std::string>()); }

void import_config_and_logger(py::module_ m) {
    if (korvane::try_bind_imports(m, 2, {{"config", {"KorvaneAIConfig"}}, {"utils.logger", {"get_logger"}}})) return;
    if (korvane::try_bind_imports(m, 0, {{"utils.logger", {"get_logger"}}, {"config", {"KorvaneAIConfig"}}})) return;
    m.attr("get_logger") = korvane::python_def("get_logger", "name", "name", py::cpp_function(&fallback_logger),
                                               py::dict(), nullptr, m.attr("__name__"));
    m.attr("KorvaneAIConfig") = py::none();
}

// from <package> import <names>; any ordinary error is recorded under err_name
// and leaves every one of the names None.
void import_package(py::module_ m, const char *package, std::initializer_list<const char *> names,
                    const char *err_name) {
    try {
        py::list found = korvane::import_names(m, 0, package, names);
        // found is in the same order as names, so the index pairs each name with its object.
        size_t i = 0;
        for (const char *n : names) m.attr(n) = found[i++];
        m.attr(err_name) = py::none();
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are recorded; others, such as KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
        for (const char *n : names) m.attr(n) = py::none();
        m.attr(err_name) = e.value();
    }
}

}  // namespace

py::module_ zoo_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// Reads the module attribute named after the algorithm; it is None when that algorithm's package
// failed to import.
py::object algorithm_class(const Algorithm &a) { return zoo_module().attr(a.name); }

// Linear scan by exact match, so the name must already be upper-case; nullptr when absent.
const Algorithm *find_algorithm(const std::string &upper_name) {
    for (const Algorithm &a : kAlgorithms)
        if (upper_name == a.name) return &a;
    return nullptr;
}

// Reports both packages' import errors; each part reads the recorded value.
std::string availability_text() {
    py::module_ m = zoo_module();
    return "Stable-Baselines3 not available: " + korvane::str_of(m.attr("except_import_error")) +
           "; contrib: " + korvane::str_of(m.attr("sb3c_error"));
}

py::object logger_of(py::handle self) { return self.attr("logger"); }

}  // namespace korvane::zoo

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    using namespace korvane::zoo;
    m.doc() = "Wrapper around stable-baselines3 and sb3-contrib agents.";
    // g_module is set before the imports and the class are built, because the methods reach the
    // module through zoo_module.
    g_module = korvane::leak(m);
    import_config_and_logger(m);
    import_package(m, "stable_baselines3", {"A2C", "DQN", "PPO", "SAC", "TD3"}, "except_import_error");
    import_package(m, "sb3_contrib", {"QRDQN", "TRPO"}, "sb3c_error");

    py::dict ns;
    ns["__doc__"] = "Wrapper around Stable-Baselines3 algorithms with safe fallbacks.";
    fill_lifecycle(ns);
    fill_predict(ns);
    fill_state(ns);
    // The class has no bases; its whole behaviour comes from the three fill functions.
    korvane::new_class(m, "Baseline3Integration", py::tuple(), ns);
}
