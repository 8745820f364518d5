// Backtest runs through the engine, webhooks and close-order notices through
// the callback registry.  For a run of a model the engine has no strategy
// for, the facade loads the stored model and hands it over as one.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// A falsy slot, None or empty, raises RuntimeError with the given message before any work starts.
py::object slot_or_raise(py::object self, const char *name, const char *message) {
    py::object v = self.attr(name);
    if (!truthy(v)) throw std::runtime_error(message);
    return v;
}

py::object engine_of(py::object self) { return slot_or_raise(self, "replay_engine", "Backtest engine not initialized"); }
py::object hooks_of(py::object self) { return slot_or_raise(self, "hook_dispatcher", "Callback manager not initialized"); }

// load_model runs with critical left at its default, so a failed load raises. The loaded model is
// bound as the first argument of _model_targets, and the engine sees an object whose only method
// is generate_signals.
py::object strategy_for(py::object self, py::object model_id) {
    py::tuple loaded = self.attr("load_model")(model_id);
    py::object targets = imp("functools").attr("partial")(self.attr("_model_targets"), loaded[0]);
    return imp("types").attr("SimpleNamespace")(py::arg("generate_signals") = targets);
}

// Bars the engine does not hold come from the facade's data source manager
// (yfinance between the run's dates), unless the engine has a loader of its own.
void hand_data_source(py::object self, py::object engine, py::object symbol) {
    // The checks run in order: the symbol is already held, the engine has a loader, its config
    // mapping names one, or the facade has no feed hub. In each of those cases the engine is left
    // untouched.
    py::object held = attr_or(engine, "_data", py::dict());
    if (truthy(held.attr("__contains__")(symbol)) || !attr_or(engine, "data_loader", py::none()).is_none()) return;
    py::object config = attr_or(engine, "config", py::dict());
    if (PyDict_Check(config.ptr()) && !config.attr("get")("data_loader").is_none()) return;
    if (!truthy(self.attr("feed_hub"))) return;
    // load_yfinance_data(symbols, start_date, end_date) takes the loader's (symbol, start, end).
    engine.attr("data_loader") = self.attr("load_yfinance_data");
}

// All text and number checks run before the engine lookup, so a bad argument fails even without an
// engine; a missing engine raises RuntimeError before anything is imported.
py::object run_backtest(py::object self, py::object model_id, py::object symbol, py::object start, py::object end,
                        py::object balance, py::object commission) {
    for (auto [v, n] : {std::pair{model_id, "model_id"}, {symbol, "symbol"}, {start, "start_date"}, {end, "end_date"}})
        require(v, Kind::Str, n);
    double b = require_number(balance, "initial_balance"), c = require_number(commission, "commission");
    py::object engine = engine_of(self);
    py::object logger = logger_of(self);
    try {
        return as_python([&]() -> py::object {
            py::object Config = import_from("modules.replay_engine", "BacktestConfig");
            py::object cfg = Config(py::arg("model_id") = model_id, py::arg("symbol") = symbol, py::arg("start_date") = start,
                                    py::arg("end_date") = end, py::arg("initial_balance") = b, py::arg("commission") = c);
            py::object known = attr_or(engine, "_strategies", py::dict());
            // An engine without _strategies falls back to an empty map, so the stored model is
            // loaded and registered on every run.
            if (has_attr(engine, "register_strategy") && !truthy(known.attr("__contains__")(model_id)))
                engine.attr("register_strategy")(model_id, strategy_for(self, model_id));
            // The data source is handed over after the strategy is registered and just before the
            // run starts.
            hand_data_source(self, engine, symbol);
            return fields_map(engine.attr("run_backtest")(cfg));
        });
    } catch (py::error_already_set &e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, pass through without logging.
        if (!e.matches(PyExc_Exception)) throw;
        std::string err = text(e.value());
        // A missing backtest module is logged as a warning and turns into RuntimeError; every
        // other error is logged and re-raised unchanged.
        if (e.matches(PyExc_ImportError)) {
            log_warning(logger, "Backtest engine module not available: " + err);
            throw std::runtime_error("Backtest functionality not available: " + err);
        }
        log_error(logger, "Failed to run backtest: " + err);
        throw;
    }
}

// Runs `f`; on an exception logs `what` + its text and answers `neutral`.
template <typename F>
py::object guarded(py::object self, const char *what, py::object neutral, F &&f) {
    // Only errors raised inside f are caught; a missing engine or registry raises before guarded
    // is reached.
    py::object out;
    py::object err = catch_exception([&] { out = f(); });
    if (err.is_none()) return out;
    log_error(logger_of(self), std::string(what) + text(err));
    return neutral;
}

// Each item the engine or registry yields becomes a map of its fields, in the order given.
py::list maps_of(py::object items) {
    py::list out;
    for (auto item : items) out.append(fields_map(item));
    return out;
}

py::object get_results(py::object self, py::object id) {
    require(id, Kind::Str, "backtest_id");
    py::object engine = engine_of(self);
    return guarded(self, "Failed to get backtest results: ", py::dict(), [&]() -> py::object {
        py::object r = engine.attr("get_backtest_results")(id);
        // A falsy result, such as None for an unknown id, answers {}.
        return truthy(r) ? py::object(fields_map(r)) : py::object(py::dict());
    });
}

py::object list_backtests(py::object self, py::object model_id, py::object status) {
    require(model_id, Kind::Str, "model_id", true);
    require(status, Kind::Str, "status", true);
    py::object engine = engine_of(self);
    return guarded(self, "Failed to list backtests: ", py::list(),
                   [&]() -> py::object { return maps_of(engine.attr("list_backtests")(model_id, status)); });
}

// Unlike deleting and listing, a failed creation is logged and then re-raised to the caller.
py::object create_webhook(py::object self, py::object url, py::object events, py::object secret, py::object user) {
    require(url, Kind::Str, "webhook_url");
    require(events, Kind::List, "event_types");
    require(secret, Kind::Str, "secret_key", true);
    require(user, Kind::Str, "user_id", true);
    py::object hooks = hooks_of(self);
    try {
        return as_python([&]() -> py::object {
            py::object w = hooks.attr("create_webhook")(url, events, secret, user);
            return truthy(w) ? py::object(fields_map(w)) : py::object(py::dict());
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) log_error(logger_of(self), "Failed to create webhook: " + text(e.value()));
        throw;
    }
}

py::object delete_webhook(py::object self, py::object id, py::object user) {
    require(id, Kind::Str, "webhook_id");
    require(user, Kind::Str, "user_id", true);
    py::object hooks = hooks_of(self);
    return guarded(self, "Failed to delete webhook: ", py::bool_(false),
                   [&]() -> py::object { return hooks.attr("delete_webhook")(id, user); });
}

py::object list_webhooks(py::object self, py::object user) {
    require(user, Kind::Str, "user_id", true);
    py::object hooks = hooks_of(self);
    return guarded(self, "Failed to list webhooks: ", py::list(),
                   [&]() -> py::object { return maps_of(hooks.attr("list_webhooks")(user)); });
}

// Unlike the other registry calls, a missing dispatcher is not an error: a warning is logged and
// False is returned.
py::object close_order(py::object self, py::object prediction, py::object position, py::object trade, py::object event) {
    require(prediction, Kind::Str, "prediction_id");
    require(position, Kind::Str, "position_id", true);
    require(trade, Kind::Str, "trade_id", true);
    require(event, Kind::Dict, "event_data", true);
    py::object hooks = self.attr("hook_dispatcher");
    if (!truthy(hooks)) {
        log_warning(logger_of(self), "Callback manager not initialized, skipping callback");
        return py::bool_(false);
    }
    return guarded(self, "Failed to trigger close order callback: ", py::bool_(false), [&]() -> py::object {
        return hooks.attr("trigger_close_order_callback")(prediction, position, trade, event);
    });
}

}  // namespace

void add_operations(py::dict ns) {
    // The defaults initial_balance=10000.0 and commission=0.001 come only from this parameter
    // text.
    ns["run_backtest"] = def(
        "run_backtest", "self, model_id, symbol, start_date, end_date, initial_balance=10000.0, commission=0.001",
        "self, model_id, symbol, start_date, end_date, initial_balance, commission", py::cpp_function(&run_backtest),
        "Backtest a stored model on a symbol between two dates through the backtest engine; answers the run's fields.");
    ns["get_backtest_results"] = def("get_backtest_results", "self, backtest_id", "self, backtest_id",
                                     py::cpp_function(&get_results), "Fields of one backtest run, or {}.");
    ns["list_backtests"] = def("list_backtests", "self, model_id=None, status=None", "self, model_id, status",
                               py::cpp_function(&list_backtests), "Fields of the engine's runs, optionally filtered.");
    ns["create_webhook"] = def("create_webhook", "self, webhook_url, event_types, secret_key=None, user_id=None",
                               "self, webhook_url, event_types, secret_key, user_id", py::cpp_function(&create_webhook),
                               "Register a webhook with the callback registry; answers its fields.");
    ns["delete_webhook"] = def("delete_webhook", "self, webhook_id, user_id=None", "self, webhook_id, user_id",
                               py::cpp_function(&delete_webhook), "Remove a webhook; answers the registry's answer.");
    ns["list_webhooks"] = def("list_webhooks", "self, user_id=None", "self, user_id", py::cpp_function(&list_webhooks),
                              "Fields of the registered webhooks, optionally of one user.");
    ns["trigger_close_order_callback"] = def(
        "trigger_close_order_callback", "self, prediction_id, position_id=None, trade_id=None, event_data=None",
        "self, prediction_id, position_id, trade_id, event_data", py::cpp_function(&close_order),
        "Hand a close-order notice to the callback registry; False without one or after a failure.");
}

}  // namespace korvane::conductor
