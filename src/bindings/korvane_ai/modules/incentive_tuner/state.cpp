// The shaper's C++ state object and the attributes that read and write it:
// weights, cost rates, peak equity, equity history, volatility window and the
// running reward statistics are properties over the core, so a change made
// from Python reaches the arithmetic.
#include "tuner.hpp"

#include <pybind11/stl.h>

namespace korvane::tuner {
namespace {

using Shaper = core::reward::Shaper;

py::tuple core_state(const Core &c) {
    const Shaper &s = c.s;
    const auto &w = s.weights;
    return py::make_tuple(py::make_tuple(w.pnl, w.close_rule, w.risk_penalty, w.cost, w.drawdown_penalty,
                                         w.volatility_penalty),
                          s.commission_rate, s.slippage, s.volatility_window, s.stats.mean, s.stats.std,
                          s.stats.count, s.max_equity, s.equity_history());
}

Core core_from_state(py::tuple t) {
    Core c;
    Shaper &s = c.s;
    auto w = t[0].cast<py::tuple>();
    s.weights = {w[0].cast<double>(), w[1].cast<double>(), w[2].cast<double>(),
                 w[3].cast<double>(), w[4].cast<double>(), w[5].cast<double>()};
    s.commission_rate = t[1].cast<double>();
    s.slippage = t[2].cast<double>();
    s.volatility_window = t[3].cast<std::int64_t>();
    s.stats = {t[4].cast<double>(), t[5].cast<double>(), t[6].cast<std::int64_t>()};
    s.max_equity = t[7].cast<double>();
    s.set_equity_history(t[8].cast<std::vector<double>>());
    return c;
}

// float(v): a value of another kind is a TypeError naming the attribute; an int
// beyond the float range keeps float()'s OverflowError.
double as_real(py::handle v, const char *what) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be a real number, not " + Py_TYPE(v.ptr())->tp_name);
    }
    return d;
}

// A read/write property over one double field of the core.
template <typename Get>
py::object real_property(const char *name, Get get) {
    std::string n = name;
    py::cpp_function getter([get](py::object self) { return py::float_(*get(core_of(self))); });
    py::cpp_function setter([get, n](py::object self, py::object v) { *get(core_of(self)) = as_real(v, n.c_str()); });
    return korvane::property(getter, setter);
}

}  // namespace

Core &core_of(py::handle self) {
    PyObject *c = PyObject_GetAttr(self.ptr(), KORVANE_NAME("_core").ptr());
    if (c == nullptr) throw py::error_already_set();
    // The instance __dict__ keeps the core alive past this borrowed reference.
    py::object held = py::reinterpret_steal<py::object>(c);
    return py::cast<Core &>(held);
}

void init_core_type(py::module_ m) {
    py::class_<Core>(m, "_ShaperCore", py::module_local())
        .def(py::pickle([](const Core &c) { return core_state(c); },
                        [](py::tuple t) { return core_from_state(std::move(t)); }));
}

void fill_properties(py::dict ns) {
    ns["pnl_weight"] = real_property("pnl_weight", [](Core &c) { return &c.s.weights.pnl; });
    ns["close_rule_weight"] = real_property("close_rule_weight", [](Core &c) { return &c.s.weights.close_rule; });
    ns["risk_penalty_weight"] =
        real_property("risk_penalty_weight", [](Core &c) { return &c.s.weights.risk_penalty; });
    ns["cost_weight"] = real_property("cost_weight", [](Core &c) { return &c.s.weights.cost; });
    ns["drawdown_penalty_weight"] =
        real_property("drawdown_penalty_weight", [](Core &c) { return &c.s.weights.drawdown_penalty; });
    ns["volatility_penalty_weight"] =
        real_property("volatility_penalty_weight", [](Core &c) { return &c.s.weights.volatility_penalty; });
    ns["commission_rate"] = real_property("commission_rate", [](Core &c) { return &c.s.commission_rate; });
    ns["slippage"] = real_property("slippage", [](Core &c) { return &c.s.slippage; });
    ns["_max_equity"] = real_property("_max_equity", [](Core &c) { return &c.s.max_equity; });
    ns["_reward_mean"] = real_property("_reward_mean", [](Core &c) { return &c.s.stats.mean; });
    ns["_reward_std"] = real_property("_reward_std", [](Core &c) { return &c.s.stats.std; });

    ns["_reward_count"] = korvane::property(
        py::cpp_function([](py::object self) { return core_of(self).s.stats.count; }),
        py::cpp_function([](py::object self, std::int64_t v) { core_of(self).s.stats.count = v; }));
    ns["_volatility_window"] = korvane::property(
        py::cpp_function([](py::object self) { return core_of(self).s.volatility_window; }),
        py::cpp_function([](py::object self, std::int64_t v) { core_of(self).s.volatility_window = v; }));
    // A copy: the history itself lives in the core.
    ns["_equity_history"] = korvane::property(
        py::cpp_function([](py::object self) {
            py::list out;
            for (double e : core_of(self).s.equity_history()) out.append(e);
            return out;
        }),
        py::cpp_function([](py::object self, py::iterable values) {
            std::vector<double> h;
            for (auto v : values) h.push_back(as_real(v, "equity"));
            core_of(self).s.set_equity_history(std::move(h));
        }));
}

}  // namespace korvane::tuner
