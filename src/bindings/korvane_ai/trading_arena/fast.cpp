// step and reset: the calls every agent makes, written against the C API (the
// pybind11 dispatch cost more than a whole native step).
#include "arena_binding.hpp"
#include "korvane/fastcall.hpp"

namespace kta {

namespace {

// Interned once in add_episode_loop, so each reset stores orders without building a key string.
PyObject *g_orders_name;

// Builds a tuple from new references and takes them over. If the tuple cannot be made, every item
// is released before the error is raised, so none leaks.
PyObject *tuple_of(std::initializer_list<PyObject *> items) {  // steals the items
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    for (PyObject *x : items) {
        if (t != nullptr) PyTuple_SET_ITEM(t, i++, x);
        else Py_XDECREF(x);
    }
    if (t == nullptr) throw py::error_already_set();
    return t;
}

// The single-positional call skips argument binding; any other form goes through bind_args, which
// also accepts action by name.
PyObject *step(PyObject *self_ptr, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return korvane::fast_call([&]() -> PyObject * {
        PyObject *a[1];
        if (nargs == 1 && kwnames == nullptr) a[0] = args[0];
        else korvane::bind_args("step", args, nargs, kwnames, {"action"}, 1, 1, a);
        py::handle self = self_ptr, action = a[0];
        // The action is converted before the core is taken, since the conversion may run Python
        // code.
        int64_t act = action_value(action);
        Use u(self);
        Core &c = *u;
        // The hooks decide the path: any override other than the four feature groups sends the
        // whole step through step_hooked. For example, overriding _calculate_reward sets bit 3 and
        // goes there. Overriding only _get_position_features sets bit 13 (8192), which keeps the
        // native step and builds just the observation through the override.
        uint32_t hooks = hooks_of(c, self);
        if (hooks & ~kGroupHooks)
            return step_hooked(c, py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(action),
                               act, hooks)
                .release()
                .ptr();
        py::object obs;
        // The native step runs inside guarded, so the mirrors are read before and written after,
        // and on an exception pending events are dropped.
        arena::StepResult r = guarded(c, [&] {
            arena::StepResult r = c.env.step(act);
            if (!hooks) obs = fill_state(c);  // sized here, after every call into Python
            return r;
        });
        // Feature-group overrides are called only after guarded returns, when the mirrors already
        // match the core.
        if (hooks) obs = state_impl(c, self, hooks);
        py::object info = info_dict(c);
        // If this allocation fails, the raise happens before tuple_of takes any item; obs and info
        // are then released by their holders.
        PyObject *reward = PyFloat_FromDouble(r.reward);
        if (reward == nullptr) throw py::error_already_set();
        return tuple_of({obs.release().ptr(), reward, py::bool_(r.terminated).release().ptr(),
                         py::bool_(r.truncated).release().ptr(), info.release().ptr()});
    });
}

// seed must be None or an int, and options None or a dict; both are None when not passed.
PyObject *reset(PyObject *self_ptr, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return korvane::fast_call([&]() -> PyObject * {
        PyObject *a[2] = {nullptr, nullptr};
        if (nargs != 0 || kwnames != nullptr) korvane::bind_args("reset", args, nargs, kwnames, {"seed", "options"}, 1, 0, a);
        py::handle self = self_ptr;
        py::handle seed = a[0] ? a[0] : Py_None, options = a[1] ? a[1] : Py_None;
        korvane::require(seed, korvane::Kind::Int, "seed", true);
        korvane::require(options, korvane::Kind::Dict, "options", true);
        Use u(self);
        Core &c = *u;
        // Computed before the super reset to learn whether the inherited reset is gymnasium's own;
        // with that and no seed, the call is skipped.
        uint32_t hooks = hooks_of(c, self);
        if (!(c.plain_reset && seed.is_none()))  // gymnasium's own reset does nothing without a seed
            korvane::super_attr(g_env_cls, self, "reset")(py::arg("seed") = seed);
        // The market views are taken before env.reset, so the episode starts from the current
        // frame.
        take_market(c, true);  // column views are taken (or checked) afresh for every episode
        c.env.reset();
        drop_episode_mirrors(c);
        // A fresh empty orders list is written straight into the instance dict, bypassing any
        // __setattr__.
        py::object orders = py::reinterpret_steal<py::object>(PyList_New(0));
        if (!orders || PyDict_SetItem(u.instance_dict(), g_orders_name, orders.ptr()) != 0)
            throw py::error_already_set();
        hooks = hooks_of(c, self);  // the calls above may have changed the class
        // An overridden _get_state supplies the whole observation; otherwise state_impl builds it,
        // calling any feature-group overrides.
        py::object obs = hooks & bit(kState) ? call_hook(self, kState) : state_impl(c, self, hooks);
        py::dict info = reset_info(c);
        // 10 is logging's DEBUG level; the message, with the str of the shape, is built only when
        // that level is on.
        if (korvane::log_enabled(g_logger, 10))
            korvane::log_debug(g_logger, "Environment reset. Initial state shape: " + korvane::str_of(obs.attr("shape")));
        return tuple_of({obs.release().ptr(), info.release().ptr()});
    });
}

}  // namespace

// Installs reset and step as fast-call methods on the class; in each docstring, the first line up
// to -- is the signature text that help shows.
void add_episode_loop(py::handle cls) {
    g_orders_name = PyUnicode_InternFromString("orders");
    korvane::add_fast_method(
        cls, "reset", &reset,
        "reset($self, /, seed=None, *, options=None)\n--\n\n"
        "Start an episode at row 0 of the bar frame; returns (observation, info). `seed` (None or int) re-seeds "
        "the base class's generator; the environment itself draws no random numbers.");
    korvane::add_fast_method(
        cls, "step", &step,
        "step($self, /, action)\n--\n\n"
        "Carry out one action at the current bar's close (0: hold, 1: buy, 2: sell, 3: close) and "
        "advance one bar; returns (observation, reward, terminated, truncated, info).");
}

}  // namespace kta
