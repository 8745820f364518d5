// The package's model format (see safeload.hpp): data formats for the heavy
// parts (torch tensors, xgboost boosters), a restricted pickle for the rest.
#include "korvane/errors.hpp"
#include "korvane/safeload.hpp"

#include <string>

namespace korvane {
namespace {

constexpr const char *kManifest = "korvane_model.json";
constexpr const char *kObject = "object.pkl";
constexpr const char *kTensors = "tensors.pt";

// A class of a library that is already loaded (an object of it can only
// exist then), else None: saving a plain model imports neither library.
py::object loaded_class(const char *module, const char *name) {
    py::object m = imp("sys").attr("modules").attr("get")(module);
    return m.is_none() ? m : py::getattr(m, name, py::none());
}

[[noreturn]] void bad_pack(const std::string &what) { raise(imp("pickle").attr("UnpicklingError"), what); }

}  // namespace

py::bytes dump_model_pack(py::handle obj) {
    py::object tensor_t = loaded_class("torch", "Tensor"), booster_t = loaded_class("xgboost.core", "Booster");
    py::dict tensors, by_id, boosters;
    // Shared tensors (an LSTM's flat weights are its parameters) keep one key.
    auto persistent_id = [&](py::object o) -> py::object {
        py::object id = builtin("id")(o);
        if (by_id.contains(id)) return by_id[id];
        py::object pid = py::none();
        if (!tensor_t.is_none() && py::isinstance(o, tensor_t)) {
            std::string key = "t" + std::to_string(py::len(tensors));
            tensors[py::str(key)] = o;
            pid = py::make_tuple("tensor", key);
        } else if (!booster_t.is_none() && py::isinstance(o, booster_t)) {
            std::string key = "xgboost/" + std::to_string(py::len(boosters)) + ".ubj";
            boosters[py::str(key)] = builtin("bytes")(o.attr("save_raw")("ubj"));
            pid = py::make_tuple("xgboost", key);
        }
        if (!pid.is_none()) by_id[id] = pid;
        return pid;
    };
    py::object io = imp("io");
    py::object buf = io.attr("BytesIO")();
    py::object pickler = imp("pickle").attr("Pickler")(buf, 4);
    pickler.attr("persistent_id") = py::cpp_function(persistent_id);
    pickler.attr("dump")(obj);
    py::object payload = buf.attr("getvalue")();

    py::object out = io.attr("BytesIO")();
    py::object zipfile = imp("zipfile");
    py::object zf = zipfile.attr("ZipFile")(out, "w", zipfile.attr("ZIP_DEFLATED"));
    zf.attr("writestr")(kManifest, "{\"format\": \"korvane-model\", \"version\": 1}");
    zf.attr("writestr")(kObject, payload);
    if (py::len(tensors) > 0) {
        py::object tbuf = io.attr("BytesIO")();
        imp("torch").attr("save")(tensors, tbuf);
        zf.attr("writestr")(kTensors, tbuf.attr("getvalue")());
    }
    for (auto kv : boosters) zf.attr("writestr")(kv.first, kv.second);
    zf.attr("close")();
    return out.attr("getvalue")();
}

bool is_model_pack(py::handle data) {
    if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) < 4) return false;
    if (std::string(PyBytes_AS_STRING(data.ptr()), 4) != std::string("PK\x03\x04", 4)) return false;
    try {
        py::object zf = imp("zipfile").attr("ZipFile")(imp("io").attr("BytesIO")(data));
        bool has = py::list(zf.attr("namelist")()).contains(py::str(kManifest));
        zf.attr("close")();
        return has;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object load_model_pack(py::handle data) {
    py::object io = imp("io");
    py::object zf = imp("zipfile").attr("ZipFile")(io.attr("BytesIO")(data));
    py::list names = zf.attr("namelist")();
    if (!names.contains(py::str(kObject))) bad_pack("Stored model package has no object");
    py::dict tensors;
    if (names.contains(py::str(kTensors))) {
        py::object loaded = imp("torch").attr("load")(io.attr("BytesIO")(zf.attr("read")(kTensors)),
                                                      py::arg("weights_only") = true, py::arg("map_location") = "cpu");
        if (!PyDict_Check(loaded.ptr())) bad_pack("Stored model package holds no tensor map");
        tensors = loaded;
    }
    py::dict boosters;
    auto persistent_load = [&](py::object pid) -> py::object {
        if (!PyTuple_Check(pid.ptr()) || py::len(pid) != 2) bad_pack("Unknown reference in a stored model package");
        std::string kind = py::str(pid[py::int_(0)]);
        py::object key = pid[py::int_(1)];
        if (kind == "tensor" && tensors.contains(key)) return tensors[key];
        if (kind == "xgboost" && PyUnicode_Check(key.ptr()) && names.contains(key)) {
            if (!boosters.contains(key)) {
                py::object b = imp("xgboost.core").attr("Booster")();
                b.attr("load_model")(builtin("bytearray")(zf.attr("read")(key)));
                boosters[key] = b;
            }
            return boosters[key];
        }
        bad_pack("Unknown reference in a stored model package: " + py::repr(pid).cast<std::string>());
    };
    py::object result;
    try {
        result = safe_loads(zf.attr("read")(kObject), DecodeScope::StoredModel, py::cpp_function(persistent_load));
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    return result;
}

}  // namespace korvane
