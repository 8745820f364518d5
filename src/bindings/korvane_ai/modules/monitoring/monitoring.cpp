// MonitoringModule: records one run's session, its steps and backtest results,
// and exports them as the run report that IntegratedAnalysis reads.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

namespace {

// Keeps one run's state as plain Python attributes: a session dict, a list of step dicts and a
// list of backtest entries. start_session opens a session with a fresh uuid4 identifier and
// empties both lists, so each session starts a new report. log_step and track_backtest_results
// append to the current lists, and export returns copies of all three. Each method is bound as a
// generated Python function with the listed signature, which forwards to its C++ implementation.
std::string now_iso() {
    py::object dt = korvane::imp("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")().cast<std::string>();
}

void init_impl(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    // A None or empty config is replaced by a new empty dict. Any other dict is kept as passed,
    // not copied.
    self.attr("config") = py::bool_(config) ? config : py::dict();
    self.attr("logger") = korvane::std_logger("korvane_ai.modules.monitoring");
    self.attr("session") = py::none();
    self.attr("trading_steps") = py::list();
    self.attr("backtest_results") = py::list();
}

py::str start_session(py::object self, py::object session_type, py::object metadata) {
    korvane::require(session_type, korvane::Kind::Str, "session_type");
    korvane::require(metadata, korvane::Kind::Dict, "metadata", true);
    py::str id(korvane::imp("uuid").attr("uuid4")().attr("__str__")());
    py::dict s;
    s["session_id"] = id;
    s["session_type"] = session_type;
    // Metadata is copied into a new dict, so later changes the caller makes to their own dict do
    // not reach the session.
    s["metadata"] = metadata.is_none() ? py::dict() : py::dict(metadata);
    // The start time is the current UTC time in ISO 8601 form, from datetime.now(timezone.utc).
    s["started_at"] = now_iso();
    self.attr("session") = s;
    // a new session starts a new run report
    self.attr("trading_steps") = py::list();
    self.attr("backtest_results") = py::list();
    korvane::log_info(self.attr("logger"), "Monitoring session started: " + id.cast<std::string>() + " (" +
                                               session_type.cast<std::string>() + ")");
    return id;
}

py::int_ log_step(py::object self, py::object step, py::dict fields) {
    korvane::require(step, korvane::Kind::Dict, "step", true);
    py::dict entry = step.is_none() ? py::dict() : py::dict(step);
    // The step map is copied first, then the keyword fields are written over it, so a key given
    // both ways takes the keyword value.
    for (auto kv : fields) entry[kv.first] = kv.second;
    py::list steps = self.attr("trading_steps");
    steps.append(entry);
    // The index counts within the current session's list: the first step after start_session
    // returns 0.
    return py::int_(py::len(steps) - 1);
}

void track_backtest(py::object self, py::object simulation_results, py::object analysis_results) {
    py::dict entry;
    entry["simulation"] = simulation_results;
    entry["analysis"] = analysis_results;
    entry["timestamp"] = now_iso();
    // Both results are stored as given, without copying, and each entry gets its own UTC
    // timestamp.
    self.attr("backtest_results").attr("append")(entry);
}

py::dict export_report(py::object self) {
    py::dict r;
    py::object s = self.attr("session");
    r["session"] = s.is_none() ? py::object(py::none()) : py::object(py::dict(s));
    // The copies are shallow: the step and backtest dicts inside are the same objects the monitor
    // holds.
    r["trading_steps"] = py::list(self.attr("trading_steps"));
    r["backtest_results"] = py::list(self.attr("backtest_results"));
    return r;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Run monitoring: sessions, step records and backtest results, exported as a run report.";
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Record a run's session, steps and backtest results; export them as a run report.";
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("__init__", "self, config=None", "self, config", py::cpp_function(&init_impl),
        "Create an idle monitor.\n\nArgs:\n    config: Configuration dictionary (optional)");
    def("start_session", "self, session_type='training', metadata=None", "self, session_type, metadata",
        py::cpp_function(&start_session),
        "Start a session (and a fresh run report).\n\nReturns:\n    The session identifier");
    def("log_step", "self, step=None, **fields", "self, step, fields", py::cpp_function(&log_step),
        "Record one step (a map and/or keyword fields such as action and reward).\n\nReturns:\n    The step's index");
    def("track_backtest_results", "self, simulation_results, analysis_results",
        "self, simulation_results, analysis_results", py::cpp_function(&track_backtest),
        "Record a backtest's simulation and analysis results.");
    def("export", "self", "self", py::cpp_function(&export_report),
        "Run report: session, trading_steps (list of step maps) and backtest_results.");
    // export_report is the same function object as export, not a second wrapper.
    ns["export_report"] = ns["export"];
    korvane::new_class(m, "MonitoringModule", py::make_tuple(), ns);
}
