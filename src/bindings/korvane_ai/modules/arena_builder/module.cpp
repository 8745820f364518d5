// korvane_ai.modules.arena_builder: build_env joins the feature pipeline, a
// monitoring session and the trading environment in one call.
#include "arena.hpp"

#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"
#include "korvane/passthrough.hpp"

namespace korvane::arena_builder {
namespace {

// Borrowed by builder_module; set at module init before any other code reads it.
py::handle g_module;

void import_neighbours(py::module_ m) {
    // Tries all four imports with level 2 first; only when that attempt reports failure does it
    // bind the three neighbours at level 0 and the configuration at level 2 separately.
    if (try_bind_imports(m, 2,
                         {{"trading_arena", {"BaseEnvironment"}},
                          {"config", {"KorvaneAIConfig"}},
                          {"feature_pipeline", {"DataPreprocessor"}},
                          {"modules.monitoring", {"MonitoringModule"}}}))
        return;
    bind_imports(m, 0,
                 {{"trading_arena", {"BaseEnvironment"}},
                  {"feature_pipeline", {"DataPreprocessor"}},
                  {"modules.monitoring", {"MonitoringModule"}}});
    bind_imports(m, 2, {{"config", {"KorvaneAIConfig"}}});
}

py::object build_env(py::object config, py::object ohlcv, py::object indicators, py::object session_type) {
    // session_type must be a str; it is handed unchanged to the monitoring session.
    require(session_type, Kind::Str, "session_type");
    py::module_ m = builder_module();
    // Any falsy config, such as None or an empty dict, is replaced by a default KorvaneAIConfig.
    if (!py::bool_(config)) config = m.attr("KorvaneAIConfig")();
    py::object preprocessor = m.attr("DataPreprocessor")(preprocessor_settings(config));
    // the pipeline fits its scalers on every run, so one run prepares the data
    py::object features = preprocessor.attr("preprocess_data")(bar_frame(ohlcv, indicators));
    // The environment must trade at real prices, so the scaled bar columns are inverted while the
    // other features stay scaled.
    py::object market = with_raw_prices(preprocessor, features);

    py::object monitor = m.attr("MonitoringModule")();
    py::dict metadata;
    metadata["builder"] = "arena_builder";
    // The session is started before the environment exists, so the monitor is already active when
    // the first step reports to it.
    monitor.attr("start_session")(py::arg("session_type") = session_type, py::arg("metadata") = metadata);
    // The original config is passed on; KorvaneEnvironment's initializer turns it into the
    // environment settings map.
    return m.attr("KorvaneEnvironment")(config, market, py::arg("monitor") = monitor);
}

const char *const kBuildDoc =
    "Build a trading environment for a reinforcement-learning run.\n\n"
    "Prepares the bars and indicators with the feature pipeline, starts a monitoring session\n"
    "(metadata {'builder': 'arena_builder'}) and returns a KorvaneEnvironment over the feature\n"
    "frame, with the bar columns at their raw prices and the monitor attached.\n\n"
    "Args:\n"
    "    config: KorvaneAIConfig or settings dict; a falsy value selects KorvaneAIConfig()\n"
    "    ohlcv: (rows, 5) array of open, high, low, close, volume, or a frame with those columns\n"
    "    indicators: (rows,) or (rows, k) array, or a frame, of extra columns; or None\n"
    "    session_type: kind of run, passed to the monitoring session\n\n"
    "Returns:\n    KorvaneEnvironment";

}  // namespace

py::module_ builder_module() { return py::reinterpret_borrow<py::module_>(g_module); }

}  // namespace korvane::arena_builder

// The order of steps matters: g_module must be set before anything calls builder_module, and the
// neighbour imports must come before the environment class that subclasses BaseEnvironment.
KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    using namespace korvane::arena_builder;
    m.doc() = "Environment builder: feature pipeline + monitoring session + trading environment.";
    g_module = korvane::leak(m);
    m.attr("np") = korvane::imp("numpy");
    py::object typing = korvane::imp("typing");
    // Typing names are exposed as module attributes, just as a Python module's imports would be.
    for (const char *n : {"Any", "Dict", "List", "Optional", "Union"}) m.attr(n) = typing.attr(n);
    import_neighbours(m);
    init_environment_class(m);
    m.attr("build_env") = korvane::python_def(
        "build_env", "config, ohlcv, indicators, session_type='training'", "config, ohlcv, indicators, session_type",
        py::cpp_function(&build_env), py::dict(), kBuildDoc, m.attr("__name__"));
}
