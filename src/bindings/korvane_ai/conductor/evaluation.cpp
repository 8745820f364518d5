// Historical backtest over the application's simulation, analysis and
// monitoring objects, and evaluation of a stored model: the model itself is
// run through the backtest engine as a strategy on the data given.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// A missing attribute and a falsy value both give None, so an attached but empty object counts as
// not attached.
py::object slot(py::object self, const char *name) {
    py::object v = attr_or(self, name, py::none());
    return truthy(v) ? v : py::object(py::none());
}

py::dict backtest(py::object self, py::object data, py::dict kwargs) {
    py::object logger = logger_of(self);
    log_info(logger, "Starting backtest");
    py::object sim, analysis;
    // The sandbox gets the data and all kwargs. Without one, the simulation is neutral: pnl 0.0
    // and no trades.
    if (py::object s = slot(self, "price_sandbox"); !s.is_none()) {
        sim = s.attr("simulate")(data, **kwargs);
    } else {
        py::dict d;
        d["pnl"] = 0.0;
        d["trades"] = py::list();
        sim = d;
    }
    if (py::object a = slot(self, "combined_insight"); !a.is_none()) {
        // The analysis is computed from the simulation result, so it must follow the simulation.
        analysis = a.attr("analyze_performance")(sim);
    } else {
        py::dict d;
        d["sharpe_ratio"] = 0.0;
        d["max_drawdown"] = 0.0;
        analysis = d;
    }
    // Monitoring receives both results only after both exist.
    if (py::object m = slot(self, "monitoring"); !m.is_none()) m.attr("track_backtest_results")(sim, analysis);
    py::dict out;
    out["simulation"] = sim;
    out["analysis"] = analysis;
    out["portfolio"] = has_attr(self, "portfolio") ? fields_map(self.attr("portfolio")) : py::dict();
    out["timestamp"] = now_iso();
    log_info(logger, "Backtest completed");
    return out;
}

py::dict summary(py::object total, py::object sharpe, py::object dd, py::object balance, py::object trades) {
    py::dict s;
    s["total_return"] = total;
    s["sharpe_ratio"] = sharpe;
    s["max_drawdown"] = dd;
    s["final_balance"] = balance;
    s["trades"] = trades;
    return s;
}

py::object lookup(py::object map, const char *key, py::object def) { return map.attr("get")(key, def); }

// Figures of the engine's run of the model as a strategy over the data.
py::dict engine_run(py::object self, py::object engine, py::object model, py::object data, py::dict kw, double balance) {
    py::dict strategy_ns;
    py::object targets = self.attr("_model_targets");
    // The strategy exposes generate_signals as _model_targets with the model bound first. The
    // engine's own arguments to generate_signals follow it.
    py::object strategy = imp("types").attr("SimpleNamespace")(
        py::arg("generate_signals") = imp("functools").attr("partial")(targets, model));
    py::dict opts;
    // Only commission and slippage are forwarded, each as a float checked by require_number. Other
    // kwargs do not reach the engine.
    for (const char *k : {"commission", "slippage"})
        if (kw.contains(k)) opts[k] = py::float_(require_number(kw[k], k));
    py::dict run = engine.attr("run_backtest")(data, strategy, py::arg("initial_capital") = balance, **opts);
    // total_return is the gain over the starting balance. For example, 10000 starting and 10450
    // final gives 450.0.
    double final_capital = py::float_(run["final_capital"]).cast<double>();
    return summary(py::float_(final_capital - balance), run["sharpe_ratio"], run["max_drawdown"],
                   py::float_(final_capital), run["trades"]);
}

py::dict evaluate(py::object self, py::object path, py::object data, py::dict kwargs) {
    // Checked outside the guard, so a non-string path raises instead of giving the failure
    // summary.
    require(path, Kind::Str, "model_path");
    py::object logger = logger_of(self);
    double balance = 10000.0;
    log_info(logger, "Evaluating model from " + text(path));
    py::dict out;
    py::object err = catch_exception([&] {
        // Parsed inside the guard: a bad initial_balance gives the failure summary, still at the
        // default 10000.0.
        if (kwargs.contains("initial_balance")) balance = require_number(kwargs["initial_balance"], "initial_balance");
        // The first element of load_model's tuple is the model. A falsy model becomes a ValueError
        // that the guard below catches.
        py::tuple loaded = self.attr("load_model")(path);
        py::object model = loaded[0];
        if (!truthy(model)) throw py::value_error("Failed to load model from " + text(path));
        py::object engine = slot(self, "replay_engine");
        // Preference: replay_engine first, then the price_sandbox through backtest. With neither
        // attached, a runtime error ends in the failure summary.
        if (!engine.is_none()) {
            out = engine_run(self, engine, model, data, kwargs, balance);
        } else if (!slot(self, "price_sandbox").is_none()) {
            // backtest receives every kwarg, including initial_balance, which is passed on to the
            // sandbox's simulate.
            py::dict bt = self.attr("backtest")(data, **kwargs);
            py::object sim = lookup(bt, "simulation", py::dict()), an = lookup(bt, "analysis", py::dict());
            py::object pnl = lookup(sim, "pnl", py::float_(0.0));
            // final_balance is the starting balance plus pnl. For example, 10000.0 and -250.0 give
            // 9750.0.
            out = summary(pnl, lookup(an, "sharpe_ratio", py::float_(0.0)), lookup(an, "max_drawdown", py::float_(0.0)),
                          py::float_(balance) + pnl, lookup(sim, "trades", py::list()));
        } else {
            throw std::runtime_error("Backtest engine not initialized");
        }
        out["timestamp"] = now_iso();
        log_info(logger, "Model evaluation completed");
    });
    if (err.is_none()) return out;
    log_error(logger, "Model evaluation failed: " + text(err));
    // Failure summary: zero return, Sharpe ratio and drawdown, the balance as parsed so far, no
    // trades, plus the error text.
    py::dict e = summary(py::float_(0.0), py::float_(0.0), py::float_(0.0), py::float_(balance), py::list());
    e["error"] = text(err);
    e["timestamp"] = now_iso();
    return e;
}

}  // namespace

void add_evaluation(py::dict ns) {
    ns["backtest"] = def("backtest", "self, historical_data, **kwargs", "self, historical_data, kwargs",
                         py::cpp_function(&backtest),
                         "Historical backtest over the attached simulation, analysis and monitoring objects\n"
                         "(neutral results where none is attached).");
    ns["evaluate"] = def("evaluate", "self, model_path, data, **kwargs", "self, model_path, data, kwargs",
                         py::cpp_function(&evaluate),
                         "Load a stored model and run it through the backtest engine as a strategy on the data.\n\n"
                         "Args:\n    model_path: the stored model's id.\n    data: market bars.\n"
                         "    **kwargs: initial_balance (default 10000.0), commission, slippage.\n\n"
                         "Returns:\n    total_return (profit or loss amount), sharpe_ratio, max_drawdown, final_balance,\n"
                         "    trades and timestamp; after a failure the same with zeros and error.");
}

}  // namespace korvane::conductor
