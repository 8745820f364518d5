// The 18 configuration values: stored as given, read as numbers where the core needs them.
#include <cmath>

#include "arena_binding.hpp"

namespace kta {

const SettingKey kSettingKeys[kNumSettings] = {
                        {"max_episode_steps", arena::kMaxEpisodeSteps}, {"initial_balance", -1},
                        {"max_positions", arena::kMaxPositions},         {"commission_rate", arena::kCommissionRate},
                        {"slippage", arena::kSlippage},                  {"stop_loss", arena::kStopLoss},
                        {"take_profit", arena::kTakeProfit},             {"leverage", arena::kLeverage},
                        {"margin_requirement", arena::kMarginRequirement}, {"max_drawdown", arena::kMaxDrawdown},
                        {"var_confidence", -1},                          {"max_correlation", arena::kMaxCorrelation},
                        {"position_sizing", -1},                         {"risk_per_trade", arena::kRiskPerTrade},
                        {"market_impact", -1},                           {"impact_factor", arena::kImpactFactor},
                        {"state_dim", -1},                               {"action_dim", -1}};

namespace {

// A setting read as a number; an int beyond the float range is `huge` and kept
// as its infinity (compared, it orders as the int does; in arithmetic it is
// float()'s OverflowError where it is read).
bool number(py::handle v, double &out, bool &huge) {
    huge = false;
    if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
    out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        huge = PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(v.ptr());
        PyErr_Clear();
        if (!huge) return false;
        int sign = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
        if (sign < 0) throw py::error_already_set();
        out = sign ? -HUGE_VAL : HUGE_VAL;
    }
    return true;
}

// The observation length: an integer (as a list length must be), not negative,
// small enough for an array; anything else is refused before it is stored.
int64_t state_dim_of(py::handle v) {
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        throw py::type_error(std::string("state_dim must be an integer, not '") + Py_TYPE(v.ptr())->tp_name + "'");
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && x < 0)) throw py::value_error("state_dim must not be negative");
    if (overflow > 0 || x > static_cast<long long>(PY_SSIZE_T_MAX / sizeof(float))) {
        PyErr_SetString(PyExc_OverflowError, "state_dim is too large for an observation array");
        throw py::error_already_set();
    }
    return static_cast<int64_t>(x);
}

}  // namespace

void apply_setting(Core &c, const std::string &name, py::object value) {
    int64_t dim = name == "state_dim" ? state_dim_of(value) : 0;
    c.raw[py::str(name)] = value;
    if (name == "max_episode_steps") c.max_steps = value;  // read by every step's info map
    auto &s = c.env.s;
    double x = std::nan("");
    bool huge = false;
    for (const auto &k : kSettingKeys)
        if (name == k.name && k.key >= 0) {
            bool ok = number(value, x, huge);
            s.set(k.key, ok ? x : std::nan(""), ok, huge);
            return;
        }
    if (name == "initial_balance") {
        bool ok = number(value, x, huge);
        c.env.initial_balance = ok ? x : std::nan("");
        s.mark(arena::kInitialBalanceBit, ok, huge);
    } else if (name == "position_sizing") {
        auto is = [&](const char *t) { return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), t) == 0; };
        s.sizing = is("kelly") ? arena::Sizing::Kelly : is("risk_based") ? arena::Sizing::RiskBased : arena::Sizing::Fixed;
    } else if (name == "market_impact") {
        int t = PyObject_IsTrue(value.ptr());
        if (t < 0) throw py::error_already_set();
        s.market_impact = t != 0;
    } else if (name == "state_dim") {
        s.state_dim = dim;
        c.market_stale = true;  // how many further columns fit may change
    }
}

}  // namespace kta
