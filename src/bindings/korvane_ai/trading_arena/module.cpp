// korvane_ai.trading_arena: BaseEnvironment (a gymnasium.Env) with its Position and Order records.
#include "arena_binding.hpp"

namespace {

// Becomes the class __doc__ through the namespace dict built at module init.
const char *kDoc = R"(Trading environment for reinforcement learning.

BaseEnvironment(config, market_data=None) replays one bar frame row by row; at every row the agent
chooses 0: hold, 1: open a long, 2: open a short, 3: close every open position, executed at the row's
close. The episode state and arithmetic (sizing, limits, market impact, exits, equity, reward,
termination, observation) run in a native core.

Market data: per-column contiguous float64 views of the frame are taken at reset, on first use after
`market_data` is assigned, and again whenever the frame's layout changes (a column replaced, added or
removed, columns renamed, the index replaced); every result equals what per-row reads of the frame
give, except that a value written in place into a column that is not float64 (an integer volume, say)
is seen from the next reset on. Reads never go past the rows the columns hold, whatever length the
frame reports.

One thread at a time: a call from another thread while an operation runs (inside an override, say)
raises RuntimeError. `state_dim` must be a non-negative integer.

Time is simulated: a position's entry time, age and a trade's exit time come from the bars'
timestamps when the frame has a DatetimeIndex, else they are bar numbers; nothing reads the wall
clock, so the same seed, data and actions give identical observations, rewards and infos.

Closing a position credits its net result to the balance. Subclasses may override any internal
operation: those the step calls (_execute_action, _update_positions, _update_equity,
_calculate_reward, _check_termination, _get_state, _get_info), the opening ones (_open_position,
_check_risk_limits, _calculate_position_size, _apply_market_impact), _close_positions, the exit test
_should_close_position and the four feature groups (_get_position_features, _get_account_features,
_get_risk_features, _get_market_features). The base operations call an override, found on the class,
where they would use their own version; a class that overrides nothing keeps the all-native step.)";

}  // namespace

// The logger is set up before anything else, because drain_events logs through g_logger.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    using namespace kta;
    m.doc() = "Trading environment: BaseEnvironment (gymnasium.Env), Position and Order.";
    py::object logger = korvane::std_logger("korvane_ai.trading_arena");
    g_logger = korvane::leak(logger);
    m.attr("logger") = logger;
    // The translator is local, so it applies only to this module's bindings. A core exception not
    // matched here propagates out of the lambda to the other translators.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const arena::ZeroDivision &e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        } catch (const arena::RowOutOfRange &e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const arena::MissingColumn &e) {
            // PyErr_SetObject with a str sets the message as the KeyError's argument.
            PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
        } catch (const arena::BadSetting &e) {
            PyErr_Format(PyExc_TypeError, "setting '%s' does not hold a number", e.what());
        } catch (const arena::SettingTooLarge &e) {
            PyErr_Format(PyExc_OverflowError, "setting '%s' holds an int too large to convert to float", e.what());
        }
    });
    init_core(m);
    init_records(m);
    // Properties and operations go into the namespace before the class is created from it with
    // gymnasium.Env as the base. add_episode_loop and capture_hooks run only once g_env_cls
    // exists.
    py::dict ns;
    ns["__doc__"] = kDoc;
    add_properties(ns);
    add_operations(ns);
    add_reports(ns);
    add_store(ns);
    py::object env = korvane::imp("gymnasium").attr("Env");
    g_env_cls = korvane::leak(korvane::new_class(m, "BaseEnvironment", py::make_tuple(env), ns));
    add_episode_loop(g_env_cls);
    capture_hooks();
}
