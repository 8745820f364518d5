// Runs by identifier for the facade: BacktestConfig in, BacktestResult out,
// records kept in memory or, with database use on, in trading.backtest_runs.
#include "engine.hpp"

namespace engine {

namespace {

// Set once by add_run_ops at module import and leaked, so is_config, run_config and record_of_row
// can use them for the rest of the process.
py::handle config_cls, result_cls, record_cls;

// UTC wall time as ISO text with a +00:00 offset, stored in the in-memory record fields.
std::string now_iso() {
    py::object dt = korvane::imp("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")().cast<std::string>();
}

// A database row comes in kRunColumns order and is passed positionally to BacktestRecord, so that
// column order and the field list in add_run_ops must match. Positions 11 and 12 (created_at,
// completed_at) become ISO text like the in-memory records. A NULL results value at position 9
// becomes {}.
py::object record_of_row(py::handle row) {
    py::list vals = korvane::builtin("list")(row);
    for (int i : {11, 12})
        if (py::hasattr(vals[i], "isoformat")) vals[i] = vals[i].attr("isoformat")();
    if (vals[9].is_none()) vals[9] = py::dict();
    return record_cls(*vals);
}

// Registered bars come first. Frames with a DatetimeIndex are cut by label with loc[start:end],
// which includes both ends; other registered data is used whole. Without registered bars, a
// data_loader attribute, then a config entry, is called with (symbol, start, end). None or zero
// rows raise ValueError.
py::object bars_for(py::handle self, py::handle cfg) {
    py::object symbol = cfg.attr("symbol"), start = cfg.attr("start_date"), end = cfg.attr("end_date");
    py::object data = self.attr("_data").attr("get")(symbol);
    if (data.is_none()) {
        py::object loader = py::getattr(self, "data_loader", py::none());
        if (loader.is_none()) loader = self.attr("config").attr("get")("data_loader");
        if (loader.is_none()) throw py::value_error("No market data registered for symbol " + korvane::str_of(symbol));
        data = loader(symbol, start, end);
    } else if (py::isinstance(data.attr("index"), korvane::imp("pandas").attr("DatetimeIndex"))) {
        data = data.attr("loc")[py::slice(start, end, py::none())];
    }
    if (data.is_none() || py::len(data) == 0)
        throw py::value_error("No market data for symbol " + korvane::str_of(symbol) + " between " +
                              korvane::str_of(start) + " and " + korvane::str_of(end));
    return data;
}

// A second registration for the same model_id replaces the first.
void register_strategy(py::object self, py::object model_id, py::object strategy) {
    korvane::require(model_id, korvane::Kind::Str, "model_id");
    self.attr("_strategies")[model_id] = strategy;
}

void register_data(py::object self, py::object symbol, py::object data) {
    korvane::require(symbol, korvane::Kind::Str, "symbol");
    self.attr("_data")[symbol] = data;
}

// With database use on, only the table is read, not _runs. Without it, the answer is the same
// record object that run_config updates.
py::object get_run(py::object self, py::object backtest_id) {
    korvane::require(backtest_id, korvane::Kind::Str, "backtest_id");
    if (db_enabled()) {
        py::list rows = db_execute(self, std::string("SELECT ") + kRunColumns + " FROM trading.backtest_runs WHERE backtest_id = %s",
                                py::make_tuple(backtest_id), true);
        return rows.empty() ? py::none() : record_of_row(rows[0]);
    }
    return self.attr("_runs").attr("get")(backtest_id);
}

// Each `%s::text IS NULL OR` test lets one statement serve all four filter combinations, so each
// filter value is passed twice. The memory path keeps dict insertion order, which is the order the
// runs started.
py::list list_runs(py::object self, py::object model_id, py::object status) {
    korvane::require(model_id, korvane::Kind::Str, "model_id", true);
    korvane::require(status, korvane::Kind::Str, "status", true);
    py::list out;
    if (db_enabled()) {
        py::list rows = db_execute(self, std::string("SELECT ") + kRunColumns +
                                          " FROM trading.backtest_runs WHERE (%s::text IS NULL OR model_id = %s) AND "
                                          "(%s::text IS NULL OR status = %s) ORDER BY created_at, backtest_id",
                                py::make_tuple(model_id, model_id, status, status), true);
        for (py::handle r : rows) out.append(record_of_row(r));
        return out;
    }
    for (py::handle rec : self.attr("_runs").attr("values")()) {
        if (!model_id.is_none() && !py::object(rec.attr("model_id")).equal(model_id)) continue;
        if (!status.is_none() && !py::object(rec.attr("status")).equal(status)) continue;
        out.append(rec);
    }
    return out;
}

// Marks the record failed and stores the update. db_store logs its own failures, so the caller's
// re-raise keeps the run's own error.
void fail(py::handle self, py::handle rec, const std::string &text) {
    rec.attr("status") = "failed";
    rec.attr("error") = text;
    rec.attr("completed_at") = now_iso();
    db_store(self, rec, false);
}

}  // namespace

bool is_config(py::handle obj) { return py::isinstance(obj, config_cls); }

// A missing strategy raises before any record exists. Otherwise a 'running' record with a uuid4 id
// is put in _runs and inserted before the run, so a failed run still leaves a record. run_impl
// also sets self.results and logs. On success the record becomes 'completed' and the answer is a
// BacktestResult.
py::object run_config(py::object self, py::object cfg) {
    py::object model_id = cfg.attr("model_id");
    py::object strategy = self.attr("_strategies").attr("get")(model_id);
    if (strategy.is_none()) throw py::value_error("No strategy registered for model " + korvane::str_of(model_id));
    // The thirteen positional values follow the BacktestRecord field order built in add_run_ops:
    // results {}, error None and completed_at None.
    py::object rec = record_cls(korvane::imp("uuid").attr("uuid4")().attr("__str__")(), model_id, cfg.attr("symbol"),
                                cfg.attr("start_date"), cfg.attr("end_date"), cfg.attr("initial_balance"),
                                cfg.attr("commission"), cfg.attr("slippage"), "running", py::dict(), py::none(),
                                now_iso(), py::none());
    // The memory copy is kept even with database use on.
    self.attr("_runs")[rec.attr("backtest_id")] = rec;
    db_store(self, rec, true);
    py::object summary;
    try {
        py::object data = bars_for(self, cfg);
        summary = run_impl(self, data, strategy, cfg.attr("initial_balance"), cfg.attr("commission"), cfg.attr("slippage"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(self, rec, korvane::error_text(e));
        throw;
    } catch (py::builtin_exception &e) {
        fail(self, rec, korvane::error_text(e));
        throw;
    }
    rec.attr("status") = "completed";
    rec.attr("results") = summary;
    rec.attr("completed_at") = now_iso();
    db_store(self, rec, false);
    py::object out = result_cls();
    // The run's id first, so the caller can ask for this run again.
    out.attr("backtest_id") = rec.attr("backtest_id");
    // Each summary key becomes an attribute; none is named backtest_id, so the id set above stays.
    for (auto kv : py::reinterpret_borrow<py::dict>(summary)) py::setattr(out, kv.first, kv.second);
    return out;
}

// BacktestConfig takes four required text fields, then three numbers whose defaults equal
// run_backtest's. Fields with defaults must follow those without. BacktestRecord's thirteen fields
// have no defaults and follow kRunColumns order.
void add_run_ops(py::module_ &m, py::dict &ns, py::object mod) {
    py::object any = korvane::imp("typing").attr("Any");
    py::object str_t = korvane::builtin("str"), float_t = korvane::builtin("float");
    py::list cf;
    for (const char *f : {"model_id", "symbol", "start_date", "end_date"}) cf.append(korvane::dc_field(f, str_t));
    cf.append(korvane::dc_field("initial_balance", float_t, py::float_(10000.0)));
    cf.append(korvane::dc_field("commission", float_t, py::float_(0.001)));
    cf.append(korvane::dc_field("slippage", float_t, py::float_(0.0001)));
    py::dict cns;
    cns["__doc__"] = "One backtest run of a registered model's strategy over a symbol's bars in a date range.";
    config_cls = korvane::leak(korvane::make_dataclass(m, "BacktestConfig", cf, cns));
    py::dict rns;
    rns["__doc__"] = "A run's backtest_id and summary as attributes (its __dict__ is the results map).";
    result_cls = korvane::leak(korvane::new_class(m, "BacktestResult", py::make_tuple(), rns));
    py::list rf;
    for (const char *f : {"backtest_id", "model_id", "symbol", "start_date", "end_date", "initial_balance", "commission",
                          "slippage", "status", "results", "error", "created_at", "completed_at"})
        rf.append(korvane::dc_field(f, any));
    py::dict recns;
    recns["__doc__"] = "A backtest run by identifier: status 'running', 'completed' or 'failed', and its results.";
    record_cls = korvane::leak(korvane::make_dataclass(m, "BacktestRecord", rf, recns));
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("register_strategy", "self, model_id, strategy", "self, model_id, strategy", py::cpp_function(&register_strategy),
        "Register the strategy that BacktestConfig runs of model_id use (any strategy form of run_backtest).");
    def("register_data", "self, symbol, data", "self, symbol, data", py::cpp_function(&register_data),
        "Register bars for symbol; BacktestConfig runs take the rows of its date range (DatetimeIndex).\n"
        "Without registered bars, a data_loader(symbol, start_date, end_date) attribute or config entry serves.");
    def("get_backtest_results", "self, backtest_id", "self, backtest_id", py::cpp_function(&get_run),
        "Get the BacktestRecord of a run, or None.");
    def("list_backtests", "self, model_id=None, status=None", "self, model_id, status", py::cpp_function(&list_runs),
        "List BacktestRecords, optionally of one model and one status, oldest first.");
}

}  // namespace engine
