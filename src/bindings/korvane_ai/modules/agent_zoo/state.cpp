// Pickling: the state keeps the configuration and algorithm name as plain
// entries and replaces the agent by its description, which also carries the
// agent's saved archive so unpickling restores a working agent.  The archive's
// serialised entries are decoded by an unpickler that admits only the classes
// such archives hold (spaces, schedules, policies, buffers, numpy values), so
// a pickled wrapper cannot run arbitrary code when restored.
#include "zoo.hpp"

#include <set>

namespace korvane::zoo {
namespace {

using korvane::method;

bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string &s, const std::string &t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool module_admitted(const std::string &mod) {
    if (mod == "numpy" || starts_with(mod, "numpy.")) return true;
    if (starts_with(mod, "gymnasium.spaces")) return true;
    if (starts_with(mod, "torch.optim") || starts_with(mod, "torch.nn.modules.activation")) return true;
    if (starts_with(mod, "stable_baselines3.") || starts_with(mod, "sb3_contrib.")) {
        if (ends_with(mod, ".policies")) return true;
        static const std::set<std::string> common = {"utils", "buffers", "type_aliases", "torch_layers",
                                                     "distributions"};
        for (const char *pkg : {"stable_baselines3.common.", "sb3_contrib.common."}) {
            if (starts_with(mod, pkg) && common.count(mod.substr(std::string(pkg).size()))) return true;
        }
    }
    return false;
}

py::object find_class(py::object self, py::str module, py::str name) {
    static const std::set<std::string> builtins = {"set",  "frozenset", "list",  "dict", "tuple", "bytearray", "bytes",
                                                   "complex", "slice", "range", "str", "int",   "float",     "bool",
                                                   "object"};
    static const std::set<std::string> numpy_fns = {"_reconstruct", "scalar", "_frombuffer", "__randomstate_ctor",
                                                    "__generator_ctor", "__bit_generator_ctor"};
    std::string mod = module, nm = name;
    py::object base = korvane::imp("pickle").attr("Unpickler");
    bool plain = (mod == "builtins" && builtins.count(nm)) || (mod == "copyreg" && nm == "_reconstructor") ||
                 (mod == "collections" && (nm == "OrderedDict" || nm == "defaultdict" || nm == "deque"));
    if (plain) return base.attr("find_class")(self, module, name);
    if (module_admitted(mod) && nm != "memmap") {
        py::object found = base.attr("find_class")(self, module, name);
        if (PyType_Check(found.ptr())) return found;
        if (starts_with(mod, "numpy") && numpy_fns.count(nm)) return found;
        // Cython pickle helpers of numpy's seed sequences and bit generators.
        if (starts_with(mod, "numpy.random") && starts_with(nm, "__pyx_unpickle_")) return found;
    }
    korvane::raise(korvane::imp("pickle").attr("UnpicklingError"),
                   "Refusing to restore '" + mod + "." + nm + "' from a pickled agent archive");
}

py::handle g_unpickler;

py::object restricted_loads(py::bytes data) {
    if (!g_unpickler) {
        py::dict ns;
        ns["__doc__"] = "Unpickler for the serialised entries of an agent archive.";
        ns["find_class"] = method("find_class", &find_class, py::arg("self"), py::arg("module"), py::arg("name"));
        g_unpickler = korvane::leak(korvane::new_class(zoo_module(), "_ArchiveUnpickler",
                                                       py::make_tuple(korvane::imp("pickle").attr("Unpickler")), ns));
    }
    return py::reinterpret_borrow<py::object>(g_unpickler)(korvane::imp("io").attr("BytesIO")(data)).attr("load")();
}

// The archive's serialised entries, decoded safely, for the library's
// `custom_objects` (which it then uses instead of decoding them itself).
py::dict archive_objects(py::bytes archive) {
    py::object zf = korvane::imp("zipfile").attr("ZipFile")(korvane::imp("io").attr("BytesIO")(archive));
    py::object raw = zf.attr("read")("data");
    zf.attr("close")();
    py::dict data = korvane::imp("json").attr("loads")(raw.attr("decode")());
    py::dict out;
    py::object b64 = korvane::imp("base64").attr("b64decode");
    for (auto kv : data) {
        py::handle item = kv.second;
        if (PyDict_Check(item.ptr()) && py::reinterpret_borrow<py::dict>(item).contains(":serialized:"))
            out[kv.first] = restricted_loads(b64(item[":serialized:"].attr("encode")()));
    }
    return out;
}

py::object restore_agent(py::dict description) {
    std::string cls_name = py::str(description.attr("get")("agent_class", ""));
    const Algorithm *a = find_algorithm(cls_name);
    py::object cls = a ? algorithm_class(*a) : py::none();
    if (cls.is_none()) throw py::value_error("Unsupported or unavailable algorithm for load: " + cls_name);
    py::bytes archive = description["archive"];
    py::object stream = korvane::imp("io").attr("BytesIO")(archive);
    return cls.attr("load")(stream, py::arg("custom_objects") = archive_objects(archive));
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
        log_warning(logger_of(self), std::string("Could not restore SB3 model from pickled state: ") + e.what());
    }
}

}  // namespace

void fill_state(py::dict ns) {
    ns["__getstate__"] = method("__getstate__", &getstate, py::arg("self"));
    ns["__setstate__"] = method("__setstate__", &setstate, py::arg("self"), py::arg("state"));
}

}  // namespace korvane::zoo
