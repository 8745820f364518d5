// RewardShaper's operations: thin Python-facing checks and logging around the
// core arithmetic.
#include "tuner.hpp"

#include <cmath>
#include <cstdio>

namespace korvane::tuner {
namespace {

using korvane::method;

// Binds RewardShaper's Python methods onto a class namespace, each converting its arguments and
// forwarding to the core::reward::Shaper kept in the instance's `_core`. The constructor creates
// that core first, then copies weights and trading rates from the configuration through the
// properties that fill_properties adds, so the values land in the core. compute turns six
// components into floats, replacing bad input with zero, then weights, normalises and scales the
// sum. g_module is set by fill_shaper_namespace and must be set before any instance is built,
// because __init__ takes get_logger from it.
py::handle g_module;
const char *const kName = "korvane_ai.modules.incentive_tuner";

// PyFloat_AsDouble accepts anything with __float__ or __index__. Since -1.0 is also a legal
// result, only a pending Python error marks a failure.
double real_of(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Messages go out only while the instance has a logger.
py::object logger_of(py::handle self) {
    py::object lg = py::getattr(self, "logger", py::none());
    return lg;
}

void init(py::object self, py::object config) {
    // `_core` goes straight into __dict__ and must exist before the writes below. The weight,
    // commission and slippage names are properties whose setters write through core_of(self).
    py::object d = self.attr("__dict__");
    d["_core"] = py::cast(Core{});
    self.attr("config") = config;
    self.attr("logger") = py::reinterpret_borrow<py::module_>(g_module).attr("get_logger")(kName);
    py::object env = config.attr("environment");
    const char *weights[] = {"pnl_weight", "close_rule_weight", "risk_penalty_weight", "cost_weight",
                             "drawdown_penalty_weight", "volatility_penalty_weight"};
    // Each write runs a property setter, so a non-number configuration value fails here with a
    // TypeError naming that weight.
    for (const char *w : weights) self.attr(w) = env.attr(w);
    py::object trading = config.attr("trading");
    self.attr("commission_rate") = trading.attr("commission_rate");
    self.attr("slippage") = trading.attr("slippage");
    // The position-count history is a plain Python list outside the core, so reset and
    // update_position_count replace it by assignment.
    self.attr("_position_count_history") = py::list();
}

void update_equity(py::object self, py::object equity) { core_of(self).s.update_equity(real_of(equity)); }

void update_position_count(py::object self, py::object count) {
    korvane::require(count, korvane::Kind::Int, "position_count");
    py::list h = self.attr("_position_count_history");
    h.append(count);
    // Once the list grows past kHistoryLimit, it is replaced by a new list holding its newest
    // kHistoryKeep entries, taken as the slice [len - keep, len).
    if (py::len(h) > core::reward::kHistoryLimit) {
        py::ssize_t keep = static_cast<py::ssize_t>(core::reward::kHistoryKeep);
        self.attr("_position_count_history") = h[py::slice(py::len(h) - keep, py::len(h), 1)];
    }
}

double transaction_cost(py::object self, py::object notional) {
    return core_of(self).s.transaction_cost(real_of(notional));
}

double drawdown(py::object self) { return core_of(self).s.drawdown(); }
double realized_volatility(py::object self) { return core_of(self).s.realized_volatility(); }
double normalize_reward(py::object self, py::object reward) { return core_of(self).s.normalize(real_of(reward)); }

bool is_number(py::handle v) {
    // Floats and ints, subclasses and bool included, pass without an isinstance call. Anything
    // else must register as numbers.Real, whose class is looked up once and cached.
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    py::handle real = KORVANE_ONCE(korvane::imp("numbers").attr("Real"));
    int r = PyObject_IsInstance(v.ptr(), real.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's format(v, ".4f"): every digit of a large value, and "nan" whatever its sign bit.
std::string fixed4(double v) {
    if (std::isnan(v)) return "nan";
    // The first call only measures: with a null buffer, snprintf returns the length, e.g. 9 for
    // 1234.5 ("1234.5000"). The second call writes into a string of exactly that length.
    const int n = std::snprintf(nullptr, 0, "%.4f", v);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.4f", v);
    return out;
}

double compute(py::object self, py::object pnl, py::object close_bonus, py::object risk_penalty,
               py::object cost_penalty, py::object drawdown_penalty, py::object volatility_penalty) {
    py::handle in[6] = {pnl, close_bonus, risk_penalty, cost_penalty, drawdown_penalty, volatility_penalty};
    double c[6] = {0, 0, 0, 0, 0, 0};
    py::object logger = logger_of(self);
    bool numbers = true;
    // Every input is checked before any is converted. A single non-number among the six leaves all
    // six components at zero.
    for (py::handle v : in) numbers = numbers && is_number(v);
    if (!numbers) {
        if (!logger.is_none()) log_warning(logger, "Invalid reward components detected, using defaults");
    } else {
        for (int i = 0; i < 6; ++i) {
            c[i] = real_of(in[i]);
            // When all six are numbers, NaN and infinity are handled per component: only that
            // component becomes zero, and its index (0 to 5) appears in the warning.
            if (std::isnan(c[i]) || std::isinf(c[i])) {
                if (!logger.is_none())
                    log_warning(logger, "Invalid reward component " + std::to_string(i) + ": " + str_of(in[i]) +
                                            ", setting to 0");
                c[i] = 0.0;
            }
        }
    }
    Core &core = core_of(self);
    // normalize runs on every call, including when invalid input left the components at zero.
    double normalized = core.s.normalize(core.s.raw(c));
    // reward_scale is read from the configuration on each call rather than cached at construction.
    py::object scale = self.attr("config").attr("environment").attr("reward_scale");
    // An exact float scale is multiplied in C++. Any other scale, such as an int or a numpy
    // scalar, goes through Python's multiplication, and the product is converted back to a double.
    double final_reward = PyFloat_CheckExact(scale.ptr()) ? normalized * PyFloat_AS_DOUBLE(scale.ptr())
                                                          : real_of(py::float_(normalized) * scale);
    if (!logger.is_none()) {
        // 10 is logging's DEBUG level. The six formatted numbers are built only when the logger
        // reports DEBUG as enabled, or when it has no isEnabledFor at all.
        py::object enabled = py::getattr(logger, "isEnabledFor", py::none());
        if (enabled.is_none() || PyObject_IsTrue(enabled(10).ptr()) == 1)
            log_debug(logger, "Reward components: pnl=" + fixed4(c[0]) + ", close_bonus=" + fixed4(c[1]) +
                                  ", risk_penalty=" + fixed4(c[2]) + ", cost_penalty=" + fixed4(c[3]) +
                                  ", drawdown_penalty=" + fixed4(c[4]) + ", volatility_penalty=" + fixed4(c[5]) +
                                  ", final_reward=" + fixed4(final_reward));
    }
    return final_reward;
}

py::dict get_reward_stats(py::object self) {
    const auto &s = core_of(self).s;
    py::dict d;
    d["reward_mean"] = s.stats.mean;
    d["reward_std"] = s.stats.std;
    d["reward_count"] = s.stats.count;
    d["max_equity"] = s.max_equity;
    d["current_drawdown"] = s.drawdown();
    d["current_volatility"] = s.realized_volatility();
    return d;
}

void reset(py::object self) {
    Core &core = core_of(self);
    core.s.reset();
    self.attr("_position_count_history") = py::list();
}

template <typename F, typename... A>
void add(py::dict ns, const char *name, F f, const char *doc, A... args) {
    // Every method takes self first, then the extra named arguments, and carries the given
    // docstring.
    ns[name] = method(name, f, py::arg("self"), args..., py::doc(doc));
}

}  // namespace

void fill_shaper_namespace(py::module_ m, py::dict ns) {
    // The module handle is leaked so it stays valid for every later __init__, which fetches
    // get_logger from it.
    g_module = korvane::leak(m);
    add(ns, "__init__", &init, "Build a shaper from the configuration's environment and trading settings.",
        py::arg("config"));
    add(ns, "update_equity", &update_equity, "Record an equity value and raise the peak when it is higher.",
        py::arg("equity"));
    add(ns, "update_position_count", &update_position_count, "Record the current number of open positions.",
        py::arg("position_count"));
    add(ns, "transaction_cost", &transaction_cost,
        "Commission plus slippage on a notional value: notional * (commission_rate + slippage).",
        py::arg("notional_value"));
    add(ns, "drawdown", &drawdown, "Current drawdown as a fraction of the peak equity (0.0 without history).");
    add(ns, "realized_volatility", &realized_volatility,
        "Population standard deviation of the newest simple equity returns (window of 20).");
    add(ns, "normalize_reward", &normalize_reward,
        "Update the running mean/deviation with a finite reward and answer its z-score clipped to [-3, 3].",
        py::arg("reward"));
    add(ns, "compute", &compute,
        "Weigh the six reward components, normalise the sum and scale it by the configured reward scale.",
        py::arg("pnl"), py::arg("close_bonus"), py::arg("risk_penalty"), py::arg("cost_penalty"),
        py::arg("drawdown_penalty"), py::arg("volatility_penalty"));
    add(ns, "get_reward_stats", &get_reward_stats,
        "Running reward statistics, peak equity, current drawdown and volatility.");
    add(ns, "reset", &reset, "Forget equity, positions and reward statistics; keep weights and rates.");
    fill_properties(ns);
}

}  // namespace korvane::tuner
