// Backtest engine, callback registry and data source manager.
#include "conductor.hpp"

#include <cctype>

namespace korvane::conductor {
namespace {

// Each entry maps a setting key to the environment variable and the text default used when the
// config has no section.
struct DbKey {
    const char *key, *env, *def;
};
const DbKey kDbKeys[] = {{"db_host", "POSTGRES_HOST", "localhost"},
                         {"db_port", "POSTGRES_PORT", "5432"},
                         {"db_name", "POSTGRES_DB", "korvane_ai"},
                         {"db_user", "POSTGRES_USER", "korvane_user"},
                         {"db_password", "POSTGRES_PASSWORD", "mosaic_lanterns"}};

// With a config that has the named section, each key is read from that section's attributes,
// falling back to the default text. Otherwise every key comes from the environment. The config and
// the environment are never mixed. Defaults are texts, so db_port falls back to the string "5432".
py::dict db_settings(py::object config, const char *section_name) {
    py::dict out;
    if (truthy(config) && has_attr(config, section_name)) {
        py::object section = config.attr(section_name);
        for (const DbKey &k : kDbKeys) out[k.key] = attr_or(section, k.key, py::str(k.def));
    } else {
        for (const DbKey &k : kDbKeys) out[k.key] = env_get(k.env, py::str(k.def));
    }
    return out;
}

// slot is the facade attribute receiving the instance. switch_attr is the config flag that can
// turn it off. section names the config section for database settings. module and cls are imported
// relative to the package. name is used in log lines. with_storage adds persistence_hub to the
// settings.
struct Component {
    const char *slot, *switch_attr, *section, *module, *cls, *name;
    bool with_storage;
};

// An ImportError logs a warning. Any other error logs an error with the name's first letter
// lowercased, e.g. "Failed to initialize backtest engine: ...". In both cases the slot is set to
// None, so callers test it for None.
void report(py::object self, const Component &c, py::object err) {
    std::string name = c.name;
    if (is_instance_of(err, PyExc_ImportError)) {
        log_warning(logger_of(self), name + " module not available: " + text(err));
    } else {
        std::string lower = name;
        lower[0] = static_cast<char>(std::tolower(lower[0]));
        log_error(logger_of(self), "Failed to initialize " + lower + ": " + text(err));
    }
    self.attr(c.slot) = py::none();
}

void initialize_db_component(py::object self, const Component &c) {
    py::object config = self.attr("config");
    // The component is switched off only when a config exists, has the flag, and the flag is
    // falsy. A missing flag leaves it enabled.
    if (truthy(config) && has_attr(config, c.switch_attr) && !truthy(config.attr(c.switch_attr))) {
        log_info(logger_of(self), std::string(c.name) + " disabled by configuration");
        self.attr(c.slot) = py::none();
        return;
    }
    py::object err = catch_exception([&] {
        py::object cls = import_from(c.module, c.cls);
        py::dict settings = db_settings(config, c.section);
        // self.persistence_hub must already exist. If it does not, the attribute error is caught
        // and reported like any other construction failure, leaving the slot None.
        if (c.with_storage) settings["persistence_hub"] = self.attr("persistence_hub");
        self.attr(c.slot) = cls(settings);
        log_info(logger_of(self), std::string(c.name) + " initialized successfully");
    });
    if (!err.is_none()) report(self, c, err);
}

const Component kEngine{"replay_engine", "enable_backtest", "backtest", "modules.replay_engine",
                        "BacktestEngine", "Backtest engine", true};
const Component kCallbacks{"hook_dispatcher", "enable_callbacks", "callback", "modules.hook_dispatcher",
                           "CallbackManager", "Callback manager", false};
// No switch attribute: the data source manager is built by initialize_feed_hub, which has no off
// switch.
const Component kFeeds{"feed_hub", nullptr, "data_source", "modules.feed_hub", "DataSourceManager",
                       "Data source manager", false};

// Without a data_source section the manager gets an empty settings map. With one, the section must
// have all three attributes. A missing attribute here raises and is reported, leaving feed_hub
// None.
void initialize_feed_hub(py::object self) {
    py::object err = catch_exception([&] {
        py::object cls = import_from(kFeeds.module, kFeeds.cls);
        py::object config = self.attr("config");
        py::dict settings;
        if (truthy(config) && has_attr(config, "data_source")) {
            py::object section = config.attr("data_source");
            py::dict yf, csv;
            yf["cache_size"] = section.attr("yfinance_cache_size");
            yf["timeout"] = section.attr("yfinance_timeout");
            csv["encoding"] = section.attr("csv_encoding");
            settings["yfinance"] = yf;
            settings["csv"] = csv;
        }
        self.attr("feed_hub") = cls(settings);
        log_info(logger_of(self), "Data source manager initialized successfully");
    });
    if (!err.is_none()) report(self, kFeeds, err);
}

}  // namespace

void add_component_setup(py::dict ns) {
    ns["_initialize_replay_engine"] = def(
        "_initialize_replay_engine", "self", "self",
        py::cpp_function([](py::object self) { initialize_db_component(self, kEngine); }),
        "Build the backtest engine with the database settings and the storage object, unless switched off.");
    ns["_initialize_hook_dispatcher"] =
        def("_initialize_hook_dispatcher", "self", "self",
            py::cpp_function([](py::object self) { initialize_db_component(self, kCallbacks); }),
            "Build the callback registry with the database settings, unless switched off.");
    ns["_initialize_feed_hub"] = def("_initialize_feed_hub", "self", "self", py::cpp_function(&initialize_feed_hub),
                                     "Build the data source manager from the data source section.");
}

}  // namespace korvane::conductor
