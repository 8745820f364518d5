// Episode loop and trading operations of BaseEnvironment.
#include "arena_binding.hpp"

namespace kta {

// The numpy integer and ndarray types, stored once by add_operations. action_value and
// integer_0d_array read them, so no action may be converted before add_operations has run.
py::handle g_np_integer, g_np_ndarray;

namespace {

// A 0-d array whose dtype is an integer type (np.issubdtype(x.dtype, np.integer)),
// what a policy's predict answers for one observation.  Read from the array's
// header: no Python call.
bool integer_0d_array(py::handle a) {
    // The type check comes first because array_proxy reads the object as an ndarray header, and
    // any other object must be refused before that. Example: np.array(3) passes with nd 0, while
    // np.array([3]) fails on nd 1.
    if (!PyObject_TypeCheck(a.ptr(), reinterpret_cast<PyTypeObject *>(g_np_ndarray.ptr()))) return false;
    const auto *arr = py::detail::array_proxy(a.ptr());
    if (arr->nd != 0) return false;
    PyObject *type = py::detail::array_descriptor_proxy(arr->descr)->typeobj;
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type), reinterpret_cast<PyTypeObject *>(g_np_integer.ptr()));
}

}  // namespace

// The members of the Discrete action space, bools aside: a plain int (exactly:
// no bool, no int subclass), a numpy integer scalar (what Discrete.sample()
// yields) or a 0-d integer array.  An integer too large for int64 is no action
// of the environment's either: it holds, as -1 does.
int64_t action_value(py::handle a) {
    // Each branch leaves v as an exact int. A plain int is borrowed as it is, a numpy integer or
    // 0-d array goes through int(), and anything else raises, so v is never empty after the
    // branches.
    py::object v;
    if (PyLong_CheckExact(a.ptr())) v = py::reinterpret_borrow<py::object>(a);
    else if (PyObject_IsInstance(a.ptr(), g_np_integer.ptr()) == 1 || integer_0d_array(a))
        v = py::int_(py::reinterpret_borrow<py::object>(a));
    else korvane::raise_arg_type("action", "int", a);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // On overflow the call returns -1 with the overflow flag set and no error, so a result of -1
    // means failure only when an error is also pending. Example: 2**70 sets overflow to 1 and
    // becomes action -1.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow ? -1 : static_cast<int64_t>(x);
}

namespace {

// side must be a str; its text is not checked here, so any string goes on to open_impl or
// check_risk_limits.
std::string side_arg(py::handle side) {
    korvane::require(side, korvane::Kind::Str, "side");
    return side.cast<std::string>();
}

// The side and the price are both checked before the core is taken from self.
void open_position(py::object self, py::object side, py::object price) {
    std::string s = side_arg(side);
    double p = korvane::require_number(price, "price");
    Use u(self);
    open_impl(*u, self, s, p, hooks_of(*u, self));
}

// With no override among kExecHooks, the core's execute_action runs whole. Otherwise the action is
// split here so that an overridden open or close is called as a Python method with the current
// close. Action 1 opens long, 2 opens short, 3 closes at that price, and any other value, -1
// included, does nothing on this path.
void execute_impl(Core &c, py::handle self, int64_t a, uint32_t hooks) {
    auto &e = c.env;
    if (!(hooks & kExecHooks)) return guarded(c, [&] { e.execute_action(a); });
    double price = 0;
    bool priced = guarded(c, [&] {
        if (!e.has_price()) return false;
        price = e.current_close();
        return true;
    });
    // With no price available nothing is executed, neither an open nor a close.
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
    // The action is converted first, so an invalid action raises before the core is used.
    int64_t a = action_value(action);
    Use u(self);
    execute_impl(*u, self, a, hooks_of(*u, self));
}

}  // namespace

// Each operation of the step is the override when the class has one, else the core's.
py::object step_hooked(Core &c, py::object self, py::object action, int64_t a, uint32_t hooks) {
    auto &e = c.env;
    auto has = [hooks](Hook h) { return (hooks & bit(h)) != 0; };
    // Each part of the step may be overridden on its own, so a class may replace, say, only the
    // reward while the core still executes and updates.
    if (has(kExec)) call_hook(self, kExec, action);
    else execute_impl(c, self, a, hooks);
    if (has(kUpdPos)) call_hook(self, kUpdPos);
    else update_positions_impl(c, self, hooks);
    if (has(kUpdEq)) call_hook(self, kUpdEq);
    else guarded(c, [&] { e.update_equity(); });
    py::object reward = has(kReward) ? call_hook(self, kReward)
                                     : py::float_(guarded(c, [&] { return e.reward(); }));
    // The reward, overridden or not, is converted to a float for the reward history; the returned
    // tuple still carries the reward object itself.
    double r = py::float_(reward);
    // The counters advance and the reward is recorded only after the reward is known, so
    // termination and the truncation test see the new episode_step. Example: with
    // max_episode_steps 100, the 100th step brings episode_step to 100 and trunc to true.
    guarded(c, [&] {
        ++e.episode_step;
        ++e.current_step;
        e.push_reward(r);
    });
    py::object term = has(kTerm) ? call_hook(self, kTerm)
                                 : py::bool_(guarded(c, [&] { return e.terminated(); }));
    e.s.check_compared(arena::kb(arena::kMaxEpisodeSteps));
    bool trunc = static_cast<double>(e.episode_step) >= e.s[arena::kMaxEpisodeSteps];
    // The observation and the info are built last, so they describe the state after this step's
    // counters moved.
    py::object obs = has(kState) ? call_hook(self, kState) : state_impl(c, self, hooks);
    py::object info = has(kInfo) ? call_hook(self, kInfo) : guarded(c, [&] { return info_dict(c); });
    return py::make_tuple(obs, reward, term, py::bool_(trunc), info);
}

namespace {

// Wraps a free function as a Python method whose first parameter is self and whose other
// parameters carry the given names, so they can be passed by keyword.
template <typename F, typename... Names>
py::object op(F f, const Names &...names) {
    return korvane::instance_method(py::cpp_function(f, py::arg("self"), py::arg(names)...));
}

}  // namespace

void add_operations(py::dict &ns) {
    g_np_integer = korvane::leak(korvane::imp("numpy").attr("integer"));
    g_np_ndarray = korvane::leak(korvane::imp("numpy").attr("ndarray"));
    ns["reset"] = py::none();  // places kept in declaration order: the fast methods go there once the class exists
    ns["step"] = py::none();
    ns["_execute_action"] = op(&execute_action, "action");
    ns["_open_position"] = op(&open_position, "side", "price");
    // Both arguments are validated, then the core's check_risk_limits answers for the side.
    ns["_check_risk_limits"] = op([](py::object self, py::object side, py::object price) {
        std::string s = side_arg(side);
        korvane::require_number(price, "price");
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.check_risk_limits(s); });
    }, "side", "price");
    ns["_calculate_position_size"] = op([](py::object self, py::object side, py::object price) {
        side_arg(side);
        double p = korvane::require_number(price, "price");
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.position_size(p); });
    }, "side", "price");
    ns["_apply_market_impact"] = op([](py::object self, py::object price, py::object size, py::object side) {
        double p = korvane::require_number(price, "price"), s = korvane::require_number(size, "size");
        std::string sd = side_arg(side);
        Use u(self);
        Core &c = *u;
        return c.env.apply_market_impact(p, s, sd);
    }, "price", "size", "side");
    ns["_close_positions"] = op([](py::object self, py::object price) {
        double p = korvane::require_number(price, "price");
        Use u(self);
        Core &c = *u;
        guarded(c, [&] { c.env.close_positions(p); });
    }, "price");
    ns["_update_positions"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        update_positions_impl(c, self, hooks_of(c, self));
    });
    // The Python position is read into a fresh arena::Position, then judged by the static
    // should_close against the environment's settings s; no state of the core changes.
    ns["_should_close_position"] = op([](py::object self, py::object position) {
        Use u(self);
        Core &c = *u;
        arena::Position p;
        read_position(c, position, p, false);
        return arena::Env::should_close(p, c.env.s);
    }, "position");
    ns["_update_equity"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        guarded(c, [&] { c.env.update_equity(); });
    });
}

}  // namespace kta
