// Agent archives (stable-baselines3 zip files).  Their JSON "data" document
// carries base64 pickles under ":serialized:"; each one is decoded here through
// the restricted unpickler and handed to the library as `custom_objects`,
// which it then uses instead of unpickling the bytes itself.  The library
// applies the archive's ".pth" entries by name (state dicts through
// getattr, "pytorch_variables.pth" through setattr), so only the names the
// algorithm itself saves get through, and it reads an archive rebuilt from
// the entries read here with bounds, never the stored bytes.
#include "korvane/errors.hpp"
#include "korvane/safeload.hpp"

#include <cstring>
#include <string>

namespace korvane {
namespace {

// What BaseAlgorithm.save writes for each algorithm (its _get_torch_save_params):
// the state dicts, and the tensors that `load` sets as "<name>.data".
struct AgentNames {
    const char *algorithm;
    std::initializer_list<const char *> state_dicts, variables;
};

const AgentNames kAgentNames[] = {
    {"PPO", {"policy", "policy.optimizer"}, {}},
    {"A2C", {"policy", "policy.optimizer"}, {}},
    {"TRPO", {"policy", "policy.optimizer"}, {}},
    {"DQN", {"policy", "policy.optimizer"}, {}},
    {"QRDQN", {"policy", "policy.optimizer"}, {}},
    {"TD3", {"policy", "actor.optimizer", "critic.optimizer"}, {}},
    // with a learned entropy coefficient: its log and optimizer; else the fixed coefficient
    {"SAC", {"policy", "actor.optimizer", "critic.optimizer", "ent_coef_optimizer"}, {"log_ent_coef", "ent_coef_tensor"}},
};

[[noreturn]] void refuse(const std::string &what) { raise(imp("pickle").attr("UnpicklingError"), what); }

bool listed(std::initializer_list<const char *> names, const std::string &name) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

const AgentNames &names_of(py::handle cls) {
    std::string name = py::str(py::getattr(cls, "__name__", py::str("?")));
    for (const AgentNames &a : kAgentNames)
        if (name == a.algorithm) return a;
    refuse("Agent archives of " + name + " are not supported");
}

// The variable map of "pytorch_variables.pth" (or its old name "tensors.pth"),
// read as the library reads it, with names checked before it sees them.
void check_variables(const AgentNames &agent, py::handle content, const std::string &entry) {
    py::object vars = imp("torch").attr("load")(imp("io").attr("BytesIO")(content), py::arg("weights_only") = true,
                                                py::arg("map_location") = "cpu");
    if (!PyDict_Check(vars.ptr())) refuse("Agent archive entry '" + entry + "' holds no variable map");
    for (auto kv : py::reinterpret_borrow<py::dict>(vars)) {
        std::string name = PyUnicode_Check(kv.first.ptr()) ? py::str(kv.first).cast<std::string>() : std::string();
        bool allowed = !name.empty() && name.find("__") == std::string::npos && name.front() != '_' &&
                       listed(agent.variables, name);
        if (!allowed)
            refuse("Agent archive variable " + py::repr(kv.first).cast<std::string>() + " is not one that " +
                   agent.algorithm + " saves");
    }
}

py::dict archive_objects(py::handle data_document) {
    py::dict out;
    py::object doc = imp("json").attr("loads")(data_document);
    if (!PyDict_Check(doc.ptr())) return out;
    py::object b64 = imp("base64").attr("b64decode");
    for (auto kv : py::reinterpret_borrow<py::dict>(doc)) {
        py::handle item = kv.second;
        if (!PyDict_Check(item.ptr()) || !py::reinterpret_borrow<py::dict>(item).contains(":serialized:")) continue;
        py::object text = item[":serialized:"];
        if (!PyUnicode_Check(text.ptr()))
            refuse("Agent archive entry '" + py::str(kv.first).cast<std::string>() + "' is not base64 text");
        out[kv.first] = safe_loads(b64(text.attr("encode")("ascii")), DecodeScope::AgentArchive);
    }
    return out;
}

// The entries again as a stored (uncompressed) zip: what the library reads.
py::object rebuilt(py::dict entries) {
    py::object buf = imp("io").attr("BytesIO")();
    py::object zipfile = imp("zipfile");
    py::object zf = zipfile.attr("ZipFile")(buf, "w", zipfile.attr("ZIP_STORED"));
    for (auto kv : entries) zf.attr("writestr")(kv.first, kv.second);
    zf.attr("close")();
    buf.attr("seek")(0);
    return buf;
}

}  // namespace

py::dict agent_archive_objects(py::handle cls, py::dict entries) {
    const AgentNames &agent = names_of(cls);
    for (auto kv : entries) {
        std::string name = py::str(kv.first);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pth") != 0) continue;
        check_nested_archive(kv.second, "Agent archive entry '" + name + "'");
        std::string stem = name.substr(0, name.size() - 4);
        if (stem == "pytorch_variables" || stem == "tensors") check_variables(agent, kv.second, name);
        else if (!listed(agent.state_dicts, stem))
            refuse("Agent archive entry '" + name + "' is no state that " + agent.algorithm + " saves");
    }
    if (!entries.contains("data")) return py::dict();
    return archive_objects(entries["data"]);
}

py::object load_agent(py::handle cls, py::handle archive, py::dict kwargs) {
    py::dict entries = read_archive(archive, "Agent archive");
    kwargs["custom_objects"] = agent_archive_objects(cls, entries);
    return cls.attr("load")(rebuilt(entries), **kwargs);
}

}  // namespace korvane
