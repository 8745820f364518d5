// Episode loop and trading operations of BaseEnvironment.
#include "arena_binding.hpp"

namespace kta {

namespace {

py::handle g_np_integer;

// A plain int (exactly: no bool, no int subclass) or a numpy integer scalar
// (what Discrete.sample() yields).  An integer too large for int64 is no
// action of the environment's either: it holds, as -1 does.
int64_t action_value(py::handle a) {
    py::object v;
    if (PyLong_CheckExact(a.ptr())) v = py::reinterpret_borrow<py::object>(a);
    else if (PyObject_IsInstance(a.ptr(), g_np_integer.ptr()) == 1) v = py::int_(py::reinterpret_borrow<py::object>(a));
    else korvane::raise_arg_type("action", "int", a);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow ? -1 : static_cast<int64_t>(x);
}

std::string side_arg(py::handle side) {
    korvane::require(side, korvane::Kind::Str, "side");
    return side.cast<std::string>();
}

void open_position(py::object self, py::object side, py::object price) {
    std::string s = side_arg(side);
    double p = korvane::require_number(price, "price");
    Use u(self);
    open_impl(*u, self, s, p, hooks_of(*u, self));
}

void execute_impl(Core &c, py::handle self, int64_t a, uint32_t hooks) {
    auto &e = c.env;
    if (!(hooks & kExecHooks)) return guarded(c, [&] { e.execute_action(a); });
    double price = 0;
    bool priced = guarded(c, [&] {
        if (!e.has_price()) return false;
        price = e.current_close();
        return true;
    });
    if (!priced) return;
    if (a == 1 || a == 2) {
        const char *side = a == 1 ? "long" : "short";
        if (hooks & bit(kOpen)) call_hook(self, kOpen, py::str(side), py::float_(price));
        else open_impl(c, self, side, price, hooks);
    } else if (a == 3) {
        if (hooks & bit(kClose)) call_hook(self, kClose, py::float_(price));
        else guarded(c, [&] { e.close_positions(price); });
    }
}

void execute_action(py::object self, py::object action) {
    int64_t a = action_value(action);
    Use u(self);
    execute_impl(*u, self, a, hooks_of(*u, self));
}

py::object reset(py::object self, py::object seed, py::object options) {
    korvane::require(seed, korvane::Kind::Int, "seed", true);
    korvane::require(options, korvane::Kind::Dict, "options", true);
    Use u(self);
    Core &c = *u;
    korvane::super_attr(g_env_cls, self, "reset")(py::arg("seed") = seed);
    take_market(c, true);  // column views are taken (or checked) afresh for every episode
    c.env.reset();
    drop_episode_mirrors(c);
    self.attr("__dict__")["orders"] = py::list();
    uint32_t hooks = hooks_of(c, self);
    py::object obs = hooks & bit(kState) ? call_hook(self, kState) : state_impl(c, self, hooks);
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

// Each operation of the step is the override when the class has one, else the core's.
py::object step_hooked(Core &c, py::object self, py::object action, int64_t a, uint32_t hooks) {
    auto &e = c.env;
    auto has = [hooks](Hook h) { return (hooks & bit(h)) != 0; };
    if (has(kExec)) call_hook(self, kExec, action);
    else execute_impl(c, self, a, hooks);
    if (has(kUpdPos)) call_hook(self, kUpdPos);
    else update_positions_impl(c, self, hooks);
    if (has(kUpdEq)) call_hook(self, kUpdEq);
    else guarded(c, [&] { e.update_equity(); });
    py::object reward = has(kReward) ? call_hook(self, kReward)
                                     : py::float_(guarded(c, [&] { return e.reward(); }));
    double r = py::float_(reward);
    guarded(c, [&] {
        ++e.episode_step;
        ++e.current_step;
        e.push_reward(r);
    });
    py::object term = has(kTerm) ? call_hook(self, kTerm)
                                 : py::bool_(guarded(c, [&] { return e.terminated(); }));
    e.s.check(arena::kb(arena::kMaxEpisodeSteps));
    bool trunc = static_cast<double>(e.episode_step) >= e.s[arena::kMaxEpisodeSteps];
    py::object obs = has(kState) ? call_hook(self, kState) : state_impl(c, self, hooks);
    py::object info = has(kInfo) ? call_hook(self, kInfo) : guarded(c, [&] { return info_dict(c); });
    return py::make_tuple(obs, reward, term, py::bool_(trunc), info);
}

py::object step(py::object self, py::object action) {
    int64_t a = action_value(action);
    Use u(self);
    Core &c = *u;
    uint32_t hooks = hooks_of(c, self);
    if (hooks & ~kGroupHooks) return step_hooked(c, self, action, a, hooks);
    py::object obs;
    arena::StepResult r = guarded(c, [&] {
        arena::StepResult r = c.env.step(a);
        if (!hooks) obs = fill_state(c);  // sized here, after every call into Python
        return r;
    });
    if (hooks) obs = state_impl(c, self, hooks);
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
    // seed by position or by name; options (gymnasium's interface) by name only
    py::object reset_fn = py::cpp_function(&reset, py::name("reset"), py::arg("self"), py::arg("seed") = py::none(),
                                           py::kw_only(), py::arg("options") = py::none());
    ns["reset"] = korvane::method_with_sig(
        reset_fn, "reset",
        korvane::signature({korvane::pos("self"),
                            korvane::pos("seed", typing.attr("Optional")[korvane::builtin("int")], py::none()),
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
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.check_risk_limits(s); });
    });
    ns["_calculate_position_size"] = op([](py::object self, py::object side, py::object price) {
        side_arg(side);
        double p = korvane::require_number(price, "price");
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.position_size(p); });
    });
    ns["_apply_market_impact"] = op([](py::object self, py::object price, py::object size, py::object side) {
        double p = korvane::require_number(price, "price"), s = korvane::require_number(size, "size");
        std::string sd = side_arg(side);
        Use u(self);
        Core &c = *u;
        return c.env.apply_market_impact(p, s, sd);
    });
    ns["_close_positions"] = op([](py::object self, py::object price) {
        double p = korvane::require_number(price, "price");
        Use u(self);
        Core &c = *u;
        guarded(c, [&] { c.env.close_positions(p); });
    });
    ns["_update_positions"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        update_positions_impl(c, self, hooks_of(c, self));
    });
    ns["_should_close_position"] = op([](py::object self, py::object position) {
        Use u(self);
        Core &c = *u;
        arena::Position p;
        read_position(c, position, p, false);
        return arena::Env::should_close(p, c.env.s);
    });
    ns["_update_equity"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        guarded(c, [&] { c.env.update_equity(); });
    });
}

}  // namespace kta
