// Subclass overrides of the internal operations.  The base operations call
// their helpers through the instance; the core runs its own version of a
// helper unless the instance's class overrides it, in which case the override
// is called at that point with the same arguments.
#include <cmath>

#include "arena_binding.hpp"

namespace kta {

namespace {

const char *kHookNames[kNumHooks] = {
    "_execute_action",   "_update_positions",       "_update_equity",        "_calculate_reward",
    "_check_termination", "_get_state",             "_get_info",             "_open_position",
    "_close_positions",  "_check_risk_limits",      "_calculate_position_size", "_apply_market_impact",
    "_should_close_position", "_get_position_features", "_get_account_features", "_get_risk_features",
    "_get_market_features"};
PyObject *g_names[kNumHooks];  // interned names (leaked)
PyObject *g_base[kNumHooks];   // the base class's own functions (leaked)
PyObject *g_reset_name, *g_gym_reset;  // "reset" and gymnasium.Env's own reset (leaked)

// Whether the reset that BaseEnvironment's reset calls through super() is gymnasium.Env's own, which
// does nothing without a seed.
bool plain_base_reset(PyTypeObject *t) {
    PyObject *mro = t->tp_mro;
    if (mro == nullptr) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != g_env_cls.ptr()) ++i;
    for (++i; i < n; ++i) {
        PyObject *d = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *f = d != nullptr ? PyDict_GetItemWithError(d, g_reset_name) : nullptr;
        if (f != nullptr) return f == g_gym_reset;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

py::object hook_attr(py::handle self, Hook h) {
    PyObject *f = PyObject_GetAttr(self.ptr(), g_names[h]);
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// An entry of a feature group as the float32 array conversion reads it: a
// number, a text spelling one, a boolean, or None for a missing value.
double entry_value(py::handle x) {
    if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
    if (x.is_none()) return std::nan("");
    if (PyUnicode_Check(x.ptr())) {
        py::object f = py::reinterpret_steal<py::object>(PyFloat_FromString(x.ptr()));
        if (!f) throw py::error_already_set();
        return PyFloat_AS_DOUBLE(f.ptr());
    }
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

void capture_hooks() {
    for (int i = 0; i < kNumHooks; ++i) {
        g_names[i] = PyUnicode_InternFromString(kHookNames[i]);
        g_base[i] = PyObject_GetAttr(g_env_cls.ptr(), g_names[i]);
        if (g_names[i] == nullptr || g_base[i] == nullptr) throw py::error_already_set();
    }
    g_reset_name = PyUnicode_InternFromString("reset");
    g_gym_reset = korvane::leak(korvane::imp("gymnasium").attr("Env").attr("__dict__")["reset"]).ptr();
}

// The lookups are redone when the class (or a base) is modified: Python then
// gives it a new version tag.
uint32_t hooks_of(Core &c, py::handle self) {
    PyTypeObject *t = Py_TYPE(self.ptr());
    if (t == c.checked_type && t->tp_version_tag != 0 && t->tp_version_tag == c.checked_tag) return c.hooks;
    uint32_t mask = 0;
    for (int i = 0; i < kNumHooks; ++i) {
        PyObject *f = PyObject_GetAttr(reinterpret_cast<PyObject *>(t), g_names[i]);
        if (f == nullptr) throw py::error_already_set();
        if (f != g_base[i]) mask |= 1u << i;
        Py_DECREF(f);
    }
    c.hooks = mask;
    c.plain_reset = plain_base_reset(t);
    c.checked_type = t;
    c.checked_tag = t->tp_version_tag;
    return mask;
}

py::object call_hook(py::handle self, Hook h) { return hook_attr(self, h)(); }
py::object call_hook(py::handle self, Hook h, py::object a) { return hook_attr(self, h)(a); }
py::object call_hook(py::handle self, Hook h, py::object a, py::object b) { return hook_attr(self, h)(a, b); }
py::object call_hook(py::handle self, Hook h, py::object a, py::object b, py::object c) {
    return hook_attr(self, h)(a, b, c);
}

bool truthy(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

void update_positions_impl(Core &c, py::handle self, uint32_t hooks) {
    auto &e = c.env;
    if (!(hooks & kUpdPosHooks)) return guarded(c, [&] { e.update_positions(); });
    double price = 0;
    bool priced = guarded(c, [&] {
        if (!e.has_price()) return false;
        price = e.current_close();
        return true;
    });
    if (!priced) return;
    bool py_test = hooks & bit(kShould);
    if (py_test) positions_list(c);  // the exit test receives the environment's own Position records
    // by index, as a walk over the list does: the test may change the list or the account
    for (size_t i = 0; i < e.positions.size(); ++i) {
        e.mark(e.positions[i], price);
        bool hit;
        if (py_test) {
            sync_to_py(c);
            if (i >= c.pos_objs.size()) break;  // the list was emptied meanwhile
            py::object obj = c.pos_objs[i];
            hit = truthy(call_hook(self, kShould, obj));
            sync_from_py(c);
        } else {
            hit = arena::Env::should_close(e.positions[i], e.s);
        }
        if (hit) {
            sync_to_py(c);  // the records carry this marking into the close
            if (hooks & bit(kClose)) call_hook(self, kClose, py::float_(price));
            else guarded(c, [&] { e.close_positions(price); });
            return;
        }
    }
    sync_to_py(c);
}

void open_impl(Core &c, py::handle self, const std::string &side, double price, uint32_t hooks) {
    auto &e = c.env;
    if (!(hooks & kOpenHooks)) return guarded(c, [&] { e.open_position(side, price); });
    if (!guarded(c, [&] { return e.count_allows(); })) return;
    py::str s(side);
    bool allowed = hooks & bit(kRisk) ? truthy(call_hook(self, kRisk, s, py::float_(price)))
                                      : guarded(c, [&] { return e.check_risk_limits(side); });
    if (!allowed) return;
    double size = hooks & bit(kSize) ? py::float_(call_hook(self, kSize, s, py::float_(price))).cast<double>()
                                     : guarded(c, [&] { return e.position_size(price); });
    if (size <= 0) return;
    if (e.s.market_impact)
        price = hooks & bit(kImpact)
                    ? py::float_(call_hook(self, kImpact, py::float_(price), py::float_(size), s)).cast<double>()
                    : e.apply_market_impact(price, size, side);
    guarded(c, [&] { e.open_after_checks(side, price, size, false); });
}

py::object state_impl(Core &c, py::handle self, uint32_t hooks) {
    if (!(hooks & kGroupHooks)) return state_array(c);
    auto &e = c.env;
    std::vector<double> vals;
    bool rows = guarded(c, [&] {
        if (!e.m.present || e.current_step >= e.m.rows) return false;
        int64_t t = e.m.row(e.current_step);
        for (int j = 0; j < 5; ++j) vals.push_back(e.m.bar(t, j));
        for (int col : e.m.further) vals.push_back(e.m.at(t, col));
        return true;
    });
    if (rows) {
        const Hook groups[4] = {kPosF, kAccF, kRiskF, kMktF};
        for (int g = 0; g < 4; ++g) {
            if (hooks & bit(groups[g])) {
                for (py::handle x : call_hook(self, groups[g])) vals.push_back(entry_value(x));
                continue;
            }
            double v[6];
            int n = guarded(c, [&] {
                switch (g) {
                    case 0: e.position_features(v); return 6;
                    case 1: e.account_features(v); return 6;
                    case 2: e.risk_features(v); return 4;
                    default: e.market_features(v); return 3;
                }
            });
            vals.insert(vals.end(), v, v + n);
        }
    }
    // sized now, after the overrides ran: they may have changed state_dim
    int64_t dim = e.s.state_dim;
    py::array_t<float> obs(dim);
    float *out = obs.mutable_data();
    std::fill(out, out + dim, 0.0f);
    size_t n = std::min<size_t>(vals.size(), static_cast<size_t>(dim));
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<float>(vals[k]);
    return obs;
}

}  // namespace kta
