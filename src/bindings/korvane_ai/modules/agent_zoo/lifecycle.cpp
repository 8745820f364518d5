// Construction, creation of a new agent, loading a saved one, and training.
#include "zoo.hpp"

#include "korvane/safeload.hpp"

namespace korvane::zoo {
namespace {

using korvane::Kind;
using korvane::method;
using korvane::require;

// A falsy config (the None default, or an empty one) is replaced by a fresh KorvaneAIConfig from
// the zoo module.
void init(py::object self, py::object config) {
    if (!PyObject_IsTrue(config.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object cls = zoo_module().attr("KorvaneAIConfig");
        // KorvaneAIConfig is None when neither import route worked in module.cpp; the error text
        // copies the interpreter's own wording.
        if (cls.is_none()) throw py::type_error("'NoneType' object is not callable");
        config = cls();
    }
    self.attr("config") = config;
    self.attr("logger") = zoo_module().attr("get_logger")(kLoggerName);
    // No agent exists until create or load fills these.
    self.attr("algorithm_name") = py::none();
    self.attr("model") = py::none();
}

// Attaches cause as __cause__, so the traceback shows the package's import error beneath the
// ValueError.
[[noreturn]] void raise_value_error(const std::string &msg, py::handle cause = py::handle()) {
    py::object err = korvane::builtin("ValueError")(msg);
    if (cause && !cause.is_none()) err.attr("__cause__") = cause;
    korvane::raise_instance(korvane::builtin("ValueError"), err);
}

// The keyword map spread into the agent's constructor, as `**kw` would take it.
py::dict constructor_keywords(py::object kw) {
    // An exact dict is copied, so the constructor cannot alter the config's own map; other objects
    // with keys are converted through dict().
    if (PyDict_CheckExact(kw.ptr())) return py::dict(kw.attr("copy")());
    if (!kw.is_none() && py::hasattr(kw, "keys")) return py::dict(korvane::builtin("dict")(kw));
    throw py::type_error(std::string("argument after ** must be a mapping, not ") + Py_TYPE(kw.ptr())->tp_name);
}

// Upper-cases the name ("ppo" → "PPO") for both the table lookup and the config lookup, but error
// messages use the caller's spelling.
void create(py::object self, py::object algorithm, py::object env) {
    require(algorithm, Kind::Str, "algorithm");
    std::string name = py::str(algorithm.attr("upper")());
    // algorithm_name changes even when creation fails below; only model keeps its earlier value.
    self.attr("algorithm_name") = name;
    py::object keywords = self.attr("config").attr("get_algorithm_config")(name);
    const std::string caller = py::str(algorithm);
    const Algorithm *a = find_algorithm(name);
    // A name not in the table raises ValueError without logging.
    if (a == nullptr) raise_value_error("Unsupported or unavailable algorithm: " + caller);
    py::object cls = algorithm_class(*a);
    if (cls.is_none()) {
        // Only this algorithm's own package gates it; the agent held so far stays.
        log_warning(logger_of(self), availability_text());
        py::module_ m = zoo_module();
        raise_value_error("Unsupported or unavailable algorithm: " + caller,
                          m.attr(a->contrib ? "sb3c_error" : "except_import_error"));
    }
    py::dict kw = constructor_keywords(keywords);
    // The policy is always MlpPolicy; algorithm keyword arguments come from the config.
    self.attr("model") = cls("MlpPolicy", env, **kw);
}

// The archive's bytes; like the agent library, a path without the file falls
// back to the same path with ".zip" appended.
py::object read_archive(py::object path) {
    // If the path cannot be found, the ".zip" form is tried, and only when it is an existing file;
    // otherwise the original FileNotFoundError propagates.
    py::object open = korvane::builtin("open");
    py::object f;
    try {
        f = open(path, "rb");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object zipped = py::str(path) + py::str(".zip");
        if (!korvane::imp("os.path").attr("isfile")(zipped).cast<bool>()) throw;
        f = open(zipped, "rb");
    }
    py::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

// Both algorithm and path must be str; any Python error is logged with the path and rethrown, and
// model is left as it was.
void load(py::object self, py::object algorithm, py::object env, py::object path) {
    require(algorithm, Kind::Str, "algorithm");
    require(path, Kind::Str, "path");
    std::string name = py::str(algorithm.attr("upper")());
    self.attr("algorithm_name") = name;
    try {
        const Algorithm *a = find_algorithm(name);
        py::object cls = a ? algorithm_class(*a) : py::none();
        if (cls.is_none())
            raise_value_error("Unsupported or unavailable algorithm for load: " + py::str(algorithm).cast<std::string>());
        py::dict kw;
        kw["env"] = env;
        // The environment is passed to the loader as the env keyword.
        self.attr("model") = korvane::load_agent(cls, read_archive(path), kw);
    } catch (py::error_already_set &e) {
        log_error(logger_of(self),
                  "Failed to load model from " + py::str(path).cast<std::string>() + ": " + korvane::error_text(e));
        throw;
    }
}

// total_timesteps must be an int; with no agent the call only logs and returns, and log_interval
// comes from config.training.
void train(py::object self, py::object total_timesteps) {
    require(total_timesteps, Kind::Int, "total_timesteps");
    py::object model = self.attr("model");
    if (model.is_none()) {
        log_info(logger_of(self), "SB3 model is None; skipping training.");
        return;
    }
    py::object interval = self.attr("config").attr("training").attr("log_interval");
    model.attr("learn")(py::arg("total_timesteps") = total_timesteps, py::arg("log_interval") = interval);
}

}  // namespace

void fill_lifecycle(py::dict ns) {
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("config") = py::none());
    ns["create"] = method("create", &create, py::arg("self"), py::arg("algorithm"), py::arg("env"));
    ns["load"] = method("load", &load, py::arg("self"), py::arg("algorithm"), py::arg("env"), py::arg("path"));
    ns["train"] = method("train", &train, py::arg("self"), py::arg("total_timesteps"));
}

}  // namespace korvane::zoo
