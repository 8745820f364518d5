// KorvaneEnvironment: the trading environment that build_env returns.  It
// takes the package configuration object (turned into the environment's
// settings map) and reports every step to its monitor.
#include "arena.hpp"

#include "korvane/pydef.hpp"

namespace korvane::arena_builder {
namespace {

// Holds the class that init_environment_class creates; init and step pass it to super_attr to
// reach BaseEnvironment's methods, so it must be set before any instance is built.
py::handle g_cls;

// The configuration is turned into a settings map before the base initializer sees it, and the
// monitor is stored only after that initializer returns.
void init(py::object self, py::object config, py::object market_data, py::object monitor) {
    super_attr(g_cls, self, "__init__")(environment_settings(config), market_data);
    self.attr("monitor") = monitor;
}

py::object step(py::object self, py::object action) {
    py::object result = super_attr(g_cls, self, "step")(action);
    // A missing monitor, or one without log_step, turns step into a plain forward to the base
    // class.
    py::object monitor = py::getattr(self, "monitor", py::none());
    py::object log_step = monitor.is_none() ? py::none() : py::getattr(monitor, "log_step", py::none());
    if (!log_step.is_none()) {
        py::object code = action;
        // Actions such as numpy scalars are logged as plain ints; if int() fails with an ordinary
        // exception the raw action is logged instead, while non-Exception errors still propagate.
        try {
            code = py::int_(action);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        // The reward is element 1 of the base step's result, and positions are reported as a count
        // rather than the list itself.
        log_step(py::arg("action") = code, py::arg("reward") = result[py::int_(1)],
                 py::arg("balance") = self.attr("balance"), py::arg("equity") = self.attr("equity"),
                 py::arg("positions") = py::len(self.attr("positions")));
    }
    return result;
}

}  // namespace

void init_environment_class(py::module_ m) {
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] =
        "Trading environment returned by build_env: a BaseEnvironment whose settings come from the\n"
        "package configuration (its trading section and top-level settings; a plain dict is used as\n"
        "it is), and which reports each step (action, reward, balance, equity, open positions) to\n"
        "its monitor's log_step.\n\n"
        "Args:\n    config: KorvaneAIConfig, a settings mapping, or None for the defaults\n"
        "    market_data: bar frame with open, high, low, close, volume and feature columns\n"
        "    monitor: monitoring object (optional)";
    ns["__init__"] = python_def("__init__", "self, config=None, market_data=None, monitor=None",
                                "self, config, market_data, monitor", py::cpp_function(&init), py::dict(), nullptr,
                                mod);
    ns["step"] = python_def("step", "self, action", "self, action", py::cpp_function(&step), py::dict(),
                            "Advance one bar with `action` and record the step in the monitor.", mod);
    // The base class is read from the module's BaseEnvironment attribute, so the neighbour imports
    // must already have run.
    g_cls = leak(new_class(m, "KorvaneEnvironment", py::make_tuple(m.attr("BaseEnvironment")), ns));
}

}  // namespace korvane::arena_builder
