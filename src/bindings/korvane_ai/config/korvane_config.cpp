// KorvaneAIConfig: attribute sections (dataclasses), top-level settings read
// with get(key, default), the three component switches, and per-algorithm
// keyword maps.  A plain Python class so it pickles by reference to this module.
#include "config.hpp"

namespace korvane::config {

namespace {

// Pairs of attribute name and class name. __init__ builds one instance of each, section_class maps
// a keyword to its class, and to_dict uses the first column to decide which values become plain
// dicts.
const char *const kSections[][2] = {
    {"model", "ModelConfig"},           {"trading", "TradingConfig"},
    {"training", "TrainingConfig"},     {"environment", "EnvironmentConfig"},
    {"persistence", "PersistenceConfig"}, {"storage", "StorageConfig"},
    {"backtest", "BacktestConfig"},     {"callback", "CallbackConfig"},
    {"data_source", "DataSourceConfig"},
};

// A new dict on each call, merged into each new instance's __dict__ after the sections are built.
py::dict top_level_defaults() {
    py::dict d;
    d["ensemble_method"] = "weighted_average";
    d["ensemble_learning_rate"] = 0.01;
    d["ensemble_update_freq"] = 100;
    d["min_data_length"] = 50;
    d["enable_advanced_features"] = true;
    d["enable_market_regime"] = true;
    d["enable_statistical_features"] = true;
    d["enable_storage"] = true;
    d["enable_backtest"] = true;
    d["enable_callbacks"] = true;
    return d;
}

// Only str keys that do not start with an underscore count as settings. This hides
// _algorithm_overrides from get, indexing, in, to_dict and repr, and a non-str key such as 3 is
// simply absent.
bool is_public_key(py::handle key) { return PyUnicode_Check(key.ptr()) && !key.cast<std::string>().starts_with("_"); }

// Returns None for a key that is not a section name, and __init__ then stores that override as a
// plain top-level setting.
py::object section_class(py::module_ m, const std::string &section) {
    for (auto &s : kSections) {
        if (section == s[0]) return m.attr(s[1]);
    }
    return py::none();
}

// Each keyword dict is copied, so later edits to the caller's dict do not reach the config. Names
// are upper-cased: {'ppo': {'n_steps': 128}} is stored under 'PPO', the key get_algorithm_config
// looks up. The _algorithm_overrides store must already exist.
void set_algorithms(py::object self, py::handle value) {
    if (!PyDict_Check(value.ptr())) throw py::type_error("algorithms must be a dict of name -> keyword dict");
    py::dict store = self.attr("__dict__")["_algorithm_overrides"];
    for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
        if (!PyUnicode_Check(kv.first.ptr()) || !PyDict_Check(kv.second.ptr()))
            throw py::type_error("algorithms must be a dict of name -> keyword dict");
        store[py::str(kv.first).attr("upper")()] = py::dict(py::reinterpret_borrow<py::dict>(kv.second));
    }
}

// Returns {} for anything that is not a dataclass, such as a section replaced by a plain value in
// __init__. Fields listed in the class's _secret_fields are skipped.
py::dict section_dict(py::handle section) {
    py::dict out;
    py::object dc = imp("dataclasses");
    if (!dc.attr("is_dataclass")(section).cast<bool>()) return out;
    py::object secrets = py::getattr(section, "_secret_fields", py::dict());
    for (auto f : dc.attr("fields")(section)) {
        py::object name = f.attr("name");
        if (!secrets.contains(name)) out[name] = py::getattr(section, name);
    }
    return out;
}

}  // namespace

void init_config(py::module_ m) {
    py::dict ns;
    ns["__doc__"] =
        "Configuration of korvane_ai.\n\n"
        "Sections (model, trading, training, environment, persistence, storage, backtest,\n"
        "callback, data_source) are dataclasses read as attributes; top-level settings and the\n"
        "switches enable_storage / enable_backtest / enable_callbacks are attributes read\n"
        "through get(key, default).  Keyword arguments override top-level settings; a section\n"
        "given as a dict overrides that section's fields; algorithms={'PPO': {...}} overrides\n"
        "keyword maps of get_algorithm_config.";
    static const char *reserved[] = {"get", "get_algorithm_config", "to_dict", "algorithms"};

    // The order matters: sections first, then top-level defaults, then the empty override store.
    // This way set_algorithms has a store to write to, and keyword overrides replace the defaults.
    ns["__init__"] = method("__init__", [m](py::object self, py::kwargs overrides) {
        py::object d = self.attr("__dict__");
        for (auto &s : kSections) d[s[0]] = m.attr(s[1])();
        d.attr("update")(top_level_defaults());
        d["_algorithm_overrides"] = py::dict();
        for (auto kv : overrides) {
            std::string key = kv.first.cast<std::string>();
            if (key == "algorithms") {
                set_algorithms(self, kv.second);
                continue;
            }
            // These names are rejected because instance attributes would shadow the methods or
            // internal state. 'algorithms' is handled above and never reaches this check.
            for (const char *r : reserved) {
                if (key == r || key.starts_with("_")) throw py::type_error("'" + key + "' cannot be overridden");
            }
            py::object cls = section_class(m, key);
            // A dict given for a section name becomes a new section instance, so fields it does
            // not name keep their defaults. Any other value, including a section instance, is
            // stored as given.
            if (!cls.is_none() && PyDict_Check(kv.second.ptr())) {
                d[kv.first] = cls(**py::reinterpret_borrow<py::dict>(kv.second));
            } else {
                d[kv.first] = kv.second;
            }
        }
    }, py::arg("self"));

    // Reads only the instance __dict__, so methods are never returned, and
    // get('_algorithm_overrides') gives the default.
    ns["get"] = method("get", [](py::object self, py::object key, py::object def) -> py::object {
        py::dict d = self.attr("__dict__");
        if (is_public_key(key) && d.contains(key)) return d[key];
        return def;
    }, py::arg("self"), py::arg("key"), py::arg("default") = py::none(),
       "Top-level setting, switch or section named `key`, else `default`.");

    ns["__getitem__"] = method("__getitem__", [](py::object self, py::object key) -> py::object {
        py::dict d = self.attr("__dict__");
        if (is_public_key(key) && d.contains(key)) return d[key];
        throw py::key_error(py::repr(key).cast<std::string>());
    }, py::arg("self"), py::arg("key"));

    ns["__contains__"] = method("__contains__", [](py::object self, py::object key) {
        return is_public_key(key) && py::dict(self.attr("__dict__")).contains(key);
    }, py::arg("self"), py::arg("key"));

    // Both lookups use the upper-cased name. An override is merged over a copy of the defaults:
    // algorithms={'PPO': {'n_steps': 128}} gives the PPO map with n_steps 128, verbose 0 and
    // device 'cpu'. An override for a name with no defaults returns only its own keywords. With
    // neither, the result is None.
    ns["get_algorithm_config"] = method("get_algorithm_config", [](py::object self, py::object name) -> py::object {
        if (!PyUnicode_Check(name.ptr())) korvane::raise_arg_type("name", "str", name);
        std::string up = py::str(name.attr("upper")()).cast<std::string>();
        py::object base = algorithm_defaults(up);
        py::dict store = py::getattr(self, "_algorithm_overrides", py::dict());
        if (store.contains(up.c_str())) {
            py::dict out = base.is_none() ? py::dict() : py::dict(base);
            out.attr("update")(store[up.c_str()]);
            return out;
        }
        return base;
    }, py::arg("self"), py::arg("name"),
       "Constructor keywords for the agent `name` (PPO, A2C, DQN, SAC, TD3, TRPO, QRDQN); None when unknown.");

    // Top-level values are returned as stored. Only section entries are turned into field dicts.
    ns["to_dict"] = method("to_dict", [](py::object self) {
        py::dict out;
        for (auto kv : py::dict(self.attr("__dict__"))) {
            if (!is_public_key(kv.first)) continue;
            bool is_section = false;
            for (auto &s : kSections) is_section |= kv.first.cast<std::string>() == s[0];
            out[kv.first] = is_section ? py::object(section_dict(kv.second)) : py::reinterpret_borrow<py::object>(kv.second);
        }
        return out;
    }, py::arg("self"), "Settings and sections as plain dicts, secrets left out.");

    // Sections appear through their dataclass repr, which omits secret fields because they are
    // declared with repr off.
    ns["__repr__"] = method("__repr__", [](py::object self) {
        std::string out = "KorvaneAIConfig(";
        bool first = true;
        for (auto kv : py::dict(self.attr("__dict__"))) {
            if (!is_public_key(kv.first)) continue;
            if (!first) out += ", ";
            first = false;
            out += kv.first.cast<std::string>() + "=" + py::repr(kv.second).cast<std::string>();
        }
        return out + ")";
    }, py::arg("self"));

    new_class(m, "KorvaneAIConfig", py::make_tuple(builtin("object")), ns);
}

}  // namespace korvane::config
