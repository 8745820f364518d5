// Episode loop and trading operations of BaseEnvironment.
#include "arena_binding.hpp"

namespace kta {

namespace {

py::handle g_np_integer;

// A plain int or a numpy integer scalar (what Discrete.sample() yields).
int64_t action_value(py::handle a) {
    if (PyLong_CheckExact(a.ptr()) || (PyLong_Check(a.ptr()) && !PyBool_Check(a.ptr())))
        return py::cast<int64_t>(a);
    if (PyObject_IsInstance(a.ptr(), g_np_integer.ptr()) == 1) return py::cast<int64_t>(py::int_(py::reinterpret_borrow<py::object>(a)));
    korvane::raise_arg_type("action", "int", a);
}

std::string side_arg(py::handle side) {
    korvane::require(side, korvane::Kind::Str, "side");
    return side.cast<std::string>();
}

void open_slow(Core &c, py::object self, const std::string &side, double price) {
    auto &e = c.env;
    guarded(c, [&] { e.s.check(); });
    if (!e.count_allows()) return;
    if (!self.attr("_check_risk_limits")(side, price).cast<bool>()) return;
    double size = py::float_(self.attr("_calculate_position_size")(side, price));
    if (size <= 0) return;
    if (e.s.market_impact) price = py::float_(self.attr("_apply_market_impact")(price, size, side));
    guarded(c, [&] { e.open_after_checks(side, price, size, false); });
}

void open_position(py::object self, py::object side, py::object price) {
    std::string s = side_arg(side);
    double p = korvane::require_number(price, "price");
    Core &c = core_of(self);
    check_overrides(c, self);
    if (c.slow_open) return open_slow(c, self, s, p);
    guarded(c, [&] { c.env.open_position(s, p); });
}

void execute_action(py::object self, py::object action) {
    int64_t a = action_value(action);
    Core &c = core_of(self);
    check_overrides(c, self);
    if (!c.slow_exec) return guarded(c, [&] { c.env.s.check(); c.env.execute_action(a); });
    ensure_market(c);
    if (!c.env.has_price()) return;
    double price = c.env.current_close();
    if (a == 1) self.attr("_open_position")("long", price);
    if (a == 2) self.attr("_open_position")("short", price);
    if (a == 3) self.attr("_close_positions")(price);
}

py::object reset(py::object self, py::object seed, py::object options) {
    korvane::require(seed, korvane::Kind::Int, "seed", true);
    korvane::require(options, korvane::Kind::Dict, "options", true);
    korvane::super_attr(g_env_cls, self, "reset")(py::arg("seed") = seed);
    Core &c = core_of(self);
    take_market(c, true);  // column views are taken (or checked) afresh for every episode
    c.env.reset();
    drop_episode_mirrors(c);
    self.attr("__dict__")["orders"] = py::list();
    check_overrides(c, self);
    py::object obs = c.slow_step ? self.attr("_get_state")() : state_array(c);
    py::dict info;
    info["balance"] = c.env.balance;
    info["equity"] = c.env.equity;
    info["positions"] = c.env.positions.size();
    info["episode_step"] = c.env.episode_step;
    info["max_episode_steps"] = c.raw["max_episode_steps"];
    if (g_logger.attr("isEnabledFor")(10).cast<bool>())
        korvane::log_debug(g_logger, "Environment reset. Initial state shape: " + korvane::str_of(obs.attr("shape")));
    return py::make_tuple(obs, info);
}

py::object step_slow(Core &c, py::object self, py::object action) {
    self.attr("_execute_action")(action);
    self.attr("_update_positions")();
    self.attr("_update_equity")();
    double reward = py::float_(self.attr("_calculate_reward")());
    guarded(c, [&] {
        ++c.env.episode_step;
        ++c.env.current_step;
        c.env.push_reward(reward);
    });
    bool term = self.attr("_check_termination")().cast<bool>();
    bool trunc = static_cast<double>(c.env.episode_step) >= c.env.s[arena::kMaxEpisodeSteps];
    py::object obs = self.attr("_get_state")();
    py::object info = self.attr("_get_info")();
    return py::make_tuple(obs, reward, term, trunc, info);
}

py::object step(py::object self, py::object action) {
    int64_t a = action_value(action);
    Core &c = core_of(self);
    check_overrides(c, self);
    if (c.slow_step) return step_slow(c, self, action);
    int64_t dim = std::max<int64_t>(0, c.env.s.state_dim);
    py::array_t<float> obs(dim);
    arena::StepResult r = guarded(c, [&] { return c.env.step(a, obs.mutable_data()); });
    return py::make_tuple(obs, r.reward, py::bool_(r.terminated), py::bool_(r.truncated), info_dict(c));
}

template <typename F>
py::object op(F f) {
    return korvane::instance_method(py::cpp_function(f));
}

}  // namespace

void add_operations(py::dict &ns) {
    g_np_integer = korvane::leak(korvane::imp("numpy").attr("integer"));
    py::object typing = korvane::imp("typing");
    py::object reset_fn = py::cpp_function(&reset, py::name("reset"), py::arg("self"), py::kw_only(),
                                           py::arg("seed") = py::none(), py::arg("options") = py::none());
    ns["reset"] = korvane::method_with_sig(
        reset_fn, "reset",
        korvane::signature({korvane::pos("self"),
                            korvane::kwonly("seed", typing.attr("Optional")[korvane::builtin("int")], py::none()),
                            korvane::kwonly("options", typing.attr("Optional")[korvane::builtin("dict")], py::none())}),
        "Start an episode at row 0 of the bar frame; returns (observation, info). `seed` (None or int) re-seeds "
        "the base class's generator; the environment itself draws no random numbers.");
    // a plain method: the hot path of every agent, no wrapper layer
    ns["step"] = korvane::method(
        "step", &step, py::arg("self"), py::arg("action"),
        py::doc("Carry out one action at the current bar's close (0: hold, 1: buy, 2: sell, 3: close) and "
                "advance one bar; returns (observation, reward, terminated, truncated, info)."));
    ns["_execute_action"] = op(&execute_action);
    ns["_open_position"] = op(&open_position);
    ns["_check_risk_limits"] = op([](py::object self, py::object side, py::object price) {
        std::string s = side_arg(side);
        korvane::require_number(price, "price");
        Core &c = core_of(self);
        return guarded(c, [&] { c.env.s.check(); return c.env.check_risk_limits(s); });
    });
    ns["_calculate_position_size"] = op([](py::object self, py::object side, py::object price) {
        side_arg(side);
        double p = korvane::require_number(price, "price");
        Core &c = core_of(self);
        return guarded(c, [&] { c.env.s.check(); return c.env.position_size(p); });
    });
    ns["_apply_market_impact"] = op([](py::object self, py::object price, py::object size, py::object side) {
        double p = korvane::require_number(price, "price"), s = korvane::require_number(size, "size");
        std::string sd = side_arg(side);
        Core &c = core_of(self);
        c.env.s.check();
        return c.env.apply_market_impact(p, s, sd);
    });
    ns["_close_positions"] = op([](py::object self, py::object price) {
        double p = korvane::require_number(price, "price");
        Core &c = core_of(self);
        guarded(c, [&] { c.env.s.check(); c.env.close_positions(p); });
    });
    ns["_update_positions"] = op([](py::object self) {
        Core &c = core_of(self);
        guarded(c, [&] { c.env.s.check(); c.env.update_positions(); });
    });
    ns["_should_close_position"] = op([](py::object self, py::object position) {
        Core &c = core_of(self);
        c.env.s.check();
        arena::Position p;
        read_position(c, position, p, false);
        return arena::Env::should_close(p, c.env.s);
    });
    ns["_update_equity"] = op([](py::object self) {
        Core &c = core_of(self);
        guarded(c, [&] { c.env.update_equity(); });
    });
}

}  // namespace kta
