// Pickling: the state keeps the configuration and algorithm name as plain
// entries and replaces the agent by its description, which also carries the
// agent's saved archive so unpickling restores a working agent.  The archive
// goes through the restricted agent-archive road, so a pickled wrapper cannot
// run code when restored.
#include "zoo.hpp"

#include "korvane/safeload.hpp"

namespace korvane::zoo {
namespace {

using korvane::method;

py::object restore_agent(py::dict description) {
    std::string cls_name = py::str(description.attr("get")("agent_class", ""));
    const Algorithm *a = find_algorithm(cls_name);
    py::object cls = a ? algorithm_class(*a) : py::none();
    if (cls.is_none()) throw py::value_error("Unsupported or unavailable algorithm for load: " + cls_name);
    py::bytes archive = description["archive"];
    return korvane::load_agent(cls, archive);
}

// The agent's class name when it is one of the table's (bound) classes.
std::string table_class_of(py::handle agent) {
    for (const Algorithm &a : kAlgorithms) {
        py::object cls = algorithm_class(a);
        if (!cls.is_none() && py::isinstance(agent, cls)) return a.name;
    }
    return {};
}

py::dict getstate(py::object self) {
    py::dict state = py::dict(self.attr("__dict__").attr("copy")());
    if (state.contains("logger")) PyDict_DelItemString(state.ptr(), "logger");
    if (state.contains("model") && !py::object(state["model"]).is_none()) {
        py::object agent = state["model"];
        py::object name = self.attr("algorithm_name");
        py::dict desc;
        desc["type"] = "sb3_model";
        desc["algorithm"] = name;
        desc["policy_type"] = "MlpPolicy";
        desc["config"] = PyObject_IsTrue(name.ptr()) ? py::object(self.attr("config").attr("get_algorithm_config")(name))
                                                     : py::object(py::dict());
        std::string cls = table_class_of(agent);
        if (!cls.empty()) {
            py::object buf = korvane::imp("io").attr("BytesIO")();
            agent.attr("save")(buf);
            desc["agent_class"] = cls;
            desc["archive"] = buf.attr("getvalue")();
        }
        state["model"] = desc;
    }
    return state;
}

void setstate(py::object self, py::dict state) {
    py::dict d = self.attr("__dict__");
    for (auto kv : state) d[kv.first] = kv.second;
    self.attr("logger") = zoo_module().attr("get_logger")(kLoggerName);
    if (!state.contains("model")) return;
    py::object model = state["model"];
    if (!PyDict_Check(model.ptr())) return;
    py::dict desc = py::reinterpret_borrow<py::dict>(model);
    if (!py::object(desc.attr("get")("type")).equal(py::str("sb3_model"))) return;
    self.attr("model") = py::none();
    if (!desc.contains("archive")) return;
    try {
        self.attr("model") = restore_agent(desc);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning(logger_of(self), "Could not restore SB3 model from pickled state: " + korvane::error_text(e));
    } catch (const std::exception &e) {
        log_warning(logger_of(self), "Could not restore SB3 model from pickled state: " + korvane::error_text(e));
    }
}

}  // namespace

void fill_state(py::dict ns) {
    ns["__getstate__"] = method("__getstate__", &getstate, py::arg("self"));
    ns["__setstate__"] = method("__setstate__", &setstate, py::arg("self"), py::arg("state"));
}

}  // namespace korvane::zoo
