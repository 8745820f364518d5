// The package's model format (see safeload.hpp): data formats for the heavy
// parts (torch tensors, xgboost boosters), a restricted pickle for the rest.
#include "korvane/errors.hpp"
#include "korvane/safeload.hpp"

#include "bytes/booster_json.hpp"
#include "bytes/fileio.hpp"

#include <algorithm>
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

bool ends_with(const std::string &s, const char *tail) {
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A booster from its entry.  xgboost only ever sees JSON text that passed the
// core's check: packs written before boosters were kept as JSON hold UBJSON,
// which the core turns into JSON first, since xgboost's own UBJSON reader
// crashes on damaged bytes.
py::object load_booster(const std::string &key, py::bytes raw) {
    const bool ubj = ends_with(key, ".ubj");
    if (!ubj && !ends_with(key, ".json")) bad_pack("Stored model package booster '" + key + "' is of no known form");
    std::size_t max_out = std::size_t(std::min<std::uint64_t>(max_inflated_bytes(), SIZE_MAX));
    std::string json, error;
    {
        const auto *p = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(raw.ptr()));
        std::size_t n = std::size_t(PyBytes_GET_SIZE(raw.ptr()));
        py::gil_scoped_release release;
        try {
            if (ubj) {
                json = core::bytes::ubjson_to_json(p, n, max_out);
                core::bytes::check_booster_json(reinterpret_cast<const std::uint8_t *>(json.data()), json.size());
            } else {
                core::bytes::check_booster_json(p, n);
            }
        } catch (const core::bytes::DataError &e) {
            error = e.what();
        }
    }
    if (!error.empty()) bad_pack("Stored model package booster '" + key + "' is damaged: " + error);
    py::object text = ubj ? py::object(py::bytes(json)) : py::object(raw);
    json.clear();
    json.shrink_to_fit();
    py::object booster = imp("xgboost.core").attr("Booster")();
    try {
        booster.attr("load_model")(builtin("bytearray")(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string why = error_text(e);
        why = why.substr(0, why.find('\n'));
        bad_pack("Stored model package booster '" + key + "' could not be read: " + why);
    }
    return booster;
}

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
            std::string key = "xgboost/" + std::to_string(py::len(boosters)) + ".json";
            boosters[py::str(key)] = builtin("bytes")(o.attr("save_raw")("json"));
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

// A zip that lists and holds the manifest, or one too damaged to list: the
// reader then says what is wrong with it rather than the pickle decoder.
bool is_model_pack(py::handle data) {
    if (!looks_like_archive(data)) return false;
    std::vector<std::string> names = archive_names(data);
    return names.empty() || std::find(names.begin(), names.end(), kManifest) != names.end();
}

py::object load_model_pack(py::handle data) {
    py::dict entries = read_archive(data, "Stored model package");
    if (!entries.contains(kObject)) bad_pack("Stored model package has no object");
    py::dict tensors;
    if (entries.contains(kTensors)) {
        py::object raw = entries[kTensors];
        check_nested_archive(raw, std::string("Stored model package entry '") + kTensors + "'");
        py::object loaded = imp("torch").attr("load")(imp("io").attr("BytesIO")(raw), py::arg("weights_only") = true,
                                                      py::arg("map_location") = "cpu");
        if (!PyDict_Check(loaded.ptr())) bad_pack("Stored model package holds no tensor map");
        tensors = loaded;
    }
    py::dict boosters;
    auto persistent_load = [&](py::object pid) -> py::object {
        if (!PyTuple_Check(pid.ptr()) || py::len(pid) != 2) bad_pack("Unknown reference in a stored model package");
        std::string kind = py::str(pid[py::int_(0)]);
        py::object key = pid[py::int_(1)];
        if (kind == "tensor" && tensors.contains(key)) return tensors[key];
        if (kind == "xgboost" && PyUnicode_Check(key.ptr()) && entries.contains(key)) {
            if (!boosters.contains(key)) boosters[key] = load_booster(py::str(key), entries[key]);
            return boosters[key];
        }
        bad_pack("Unknown reference in a stored model package: " + py::repr(pid).cast<std::string>());
    };
    return safe_loads(entries[kObject], DecodeScope::StoredModel, py::cpp_function(persistent_load));
}

}  // namespace korvane
