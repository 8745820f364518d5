// BaseEnvironment construction, configuration and state attributes.
#include "arena_binding.hpp"

namespace kta {

namespace {

// Order matters. config and market_data are checked before anything is built, and gymnasium's
// __init__ runs next. Then _core is stored and marked busy before any setting is applied, so
// Python code run by later steps already finds a _core.
void init_env(py::object self, py::object config, py::object market_data) {
    korvane::require(config, korvane::Kind::Dict, "config");
    check_bar_labels(market_data);
    korvane::super_attr(g_env_cls, self, "__init__")();
    // core keeps the Core alive for the whole constructor even if Python code replaces _core in
    // the dict; c refers into it.
    py::object core = py::cast(Core());  // held for the whole construction
    py::dict d = self.attr("__dict__");
    d["_core"] = core;
    Core &c = core.cast<Core &>();
    // Until init returns, a call on this environment from another thread raises RuntimeError.
    Busy busy(c);
    d["config"] = config;
    c.market = market_data;
    c.market_stale = true;
    py::dict cfg = config;
    // Used only for keys missing from config; config values are taken as given, with no merging.
    py::dict defaults;
    defaults["max_episode_steps"] = 1000;
    defaults["initial_balance"] = 10000.0;
    defaults["max_positions"] = 10;
    defaults["commission_rate"] = 0.001;
    defaults["slippage"] = 0.0005;
    defaults["stop_loss"] = 0.02;
    defaults["take_profit"] = 0.05;
    defaults["leverage"] = 1.0;
    defaults["margin_requirement"] = 0.1;
    defaults["max_drawdown"] = 0.2;
    defaults["var_confidence"] = 0.95;
    defaults["max_correlation"] = 0.7;
    defaults["position_sizing"] = "fixed";
    defaults["risk_per_trade"] = 0.01;
    defaults["market_impact"] = false;
    defaults["impact_factor"] = 0.0001;
    defaults["state_dim"] = 545;
    defaults["action_dim"] = 4;
    // Settings are applied in kSettingKeys order, each from config when present, else its default.
    // For example, {'leverage': 2} yields leverage 2 and max_positions 10. Keys of config not
    // listed there are not applied and stay visible only through self.config.
    for (const auto &k : kSettingKeys) {
        py::str key(k.name);
        apply_setting(c, k.name, cfg.contains(key) ? py::object(cfg[key]) : py::object(defaults[key]));
    }
    auto &e = c.env;
    // Runs after the loop, so it uses the numeric initial_balance; with the default all three
    // start at 10000.0.
    e.balance = e.equity = e.max_equity = e.initial_balance;
    // orders is a plain instance attribute, not mirrored by the core; reset replaces it with a new
    // empty list.
    d["orders"] = py::list();
    py::object spaces = korvane::imp("gymnasium.spaces");
    py::object np = korvane::imp("numpy");
    // The spaces are built from the raw values, so the defaults give Discrete(4) and an unbounded
    // float32 Box of shape (545,).
    d["action_space"] = spaces.attr("Discrete")(c.raw["action_dim"]);
    d["observation_space"] = spaces.attr("Box")(-np.attr("inf"), np.attr("inf"),
                                                py::arg("shape") = py::make_tuple(c.raw["state_dim"]),
                                                py::arg("dtype") = np.attr("float32"));
    korvane::log_info(g_logger, "BaseEnvironment initialized with " + korvane::str_of(c.raw["state_dim"]) +
                                    " state dimensions");
}

// Exposes one numeric Env field as a property. Reads go straight to the core with no busy mark.
// Writes convert the value first and only then take the core, so Python code run by the conversion
// never sees a half-done write.
template <typename T>
void prop(py::dict &ns, const char *name, T arena::Env::*field) {
    ns[name] = korvane::property(
        py::cpp_function([field](py::object self) { return core_of(self).env.*field; }),
        py::cpp_function([field](py::object self, py::object v) {
            if constexpr (std::is_same_v<T, double>) {
                double x = korvane::require_number(v, "value");
                Use u(self);
                u->env.*field = x;
            } else {
                // Integer fields accept only int and its subclasses other than bool: floats, bools
                // and objects that merely define __index__ are rejected.
                if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) korvane::raise_arg_type("value", "int", v);
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                // -1 is also a valid result, so the error indicator decides.
                if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
                // Values beyond the long long range, such as 2**63, raise OverflowError instead of
                // wrapping.
                if (overflow) {
                    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
                    throw py::error_already_set();
                }
                Use u(self);
                u->env.*field = static_cast<T>(x);
            }
        }));
}

// Exposes one of the four mirrored lists. get builds or returns the Python list under Use. set
// takes any list and resets the bookkeeping that tied the core to the old one.
template <typename Get>
void list_prop(py::dict &ns, const char *name, Get get, py::object Core::*slot) {
    ns[name] = korvane::property(py::cpp_function([get](py::object self) {
                                     Use u(self);
                                     return get(*u);
                                 }),
                                 py::cpp_function([slot, name](py::object self, py::object v) {
                                     // Only lists are accepted, and the check runs before the core
                                     // is taken.
                                     korvane::require(v, korvane::Kind::List, name);
                                     Use u(self);
                                     Core &c = *u;
                                     // what is replaced is released last: releasing can run Python code
                                     py::object old = std::move(c.*slot);
                                     std::vector<py::object> objs, seen;
                                     // Old position mirrors and their parsed entry times move into
                                     // locals released on return, and the uids are cleared, so no
                                     // position stays tied to a mirror of the old list.
                                     if (slot == &Core::pos_list) {
                                         std::swap(c.pos_objs, objs);
                                         std::swap(c.pos_entry_seen, seen);
                                         c.pos_uids.clear();
                                         c.env.track_closed = true;
                                     }
                                     if (slot == &Core::rew_list) {  // a null entry: read the new list afresh
                                         std::swap(c.rew_objs, objs);
                                         c.rew_objs.assign(1, py::object());
                                     }
                                     // The counters record how many trades exist at the moment the
                                     // list is replaced.
                                     if (slot == &Core::trades_list) c.trades_upto = c.env.trades.size();
                                     if (slot == &Core::closed_list) c.closed_upto = c.env.trades.size();
                                     // The new list is stored before old, objs and seen are
                                     // released on return, so Python code run by the release
                                     // already finds it in place.
                                     c.*slot = v;
                                 }));
}

}  // namespace

// Fills the class namespace with __init__ and the property descriptors; market_data defaults to
// None.
void add_properties(py::dict &ns) {
    ns["__init__"] = korvane::method("__init__", &init_env, py::arg("self"), py::arg("config"),
                                     py::arg("market_data") = py::none());
    // Each setting's getter returns the value exactly as stored in raw; for example,
    // position_sizing gives back its string. Its setter runs apply_setting under Use, which also
    // updates the numeric reading.
    for (const auto &k : kSettingKeys) {
        std::string name = k.name;
        ns[k.name] = korvane::property(
            py::cpp_function([name](py::object self) { return py::object(core_of(self).raw[py::str(name)]); }),
            py::cpp_function([name](py::object self, py::object v) {
                Use u(self);
                apply_setting(*u, name, v);
            }));
    }
    // Setting market_data only marks the views stale; the next read or reset takes them from the
    // new frame.
    ns["market_data"] = korvane::property(py::cpp_function([](py::object self) { return core_of(self).market; }),
                                          py::cpp_function([](py::object self, py::object v) {
                                              // A frame in which a bar label names two columns is
                                              // rejected before the core changes.
                                              check_bar_labels(v);
                                              Use u(self);
                                              py::object old = std::move(u->market);  // released last
                                              u->market = v;
                                              u->market_stale = true;
                                          }));
    using E = arena::Env;
    // Plain Env fields, read as int or float by the field's type, without a busy mark.
    prop(ns, "current_step", &E::current_step);
    prop(ns, "episode_step", &E::episode_step);
    prop(ns, "balance", &E::balance);
    prop(ns, "equity", &E::equity);
    prop(ns, "max_equity", &E::max_equity);
    prop(ns, "episode_pnl", &E::episode_pnl);
    prop(ns, "episode_trades", &E::episode_trades);
    prop(ns, "max_drawdown_episode", &E::max_drawdown_episode);
    prop(ns, "total_trades", &E::total_trades);
    prop(ns, "winning_trades", &E::winning_trades);
    prop(ns, "losing_trades", &E::losing_trades);
    prop(ns, "total_pnl", &E::total_pnl);
    prop(ns, "max_drawdown_total", &E::max_drawdown_total);
    prop(ns, "_winning_pnl", &E::winning_pnl);
    prop(ns, "_losing_pnl", &E::losing_pnl);
    // The getters are the mirror builders, so each Python list exists only after it is first read.
    list_prop(ns, "positions", &positions_list, &Core::pos_list);
    list_prop(ns, "episode_rewards", &rewards_list, &Core::rew_list);
    list_prop(ns, "trades", &trades_list, &Core::trades_list);
    list_prop(ns, "closed_positions", &closed_list, &Core::closed_list);
}

}  // namespace kta
