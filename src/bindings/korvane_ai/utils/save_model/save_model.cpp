// ModelSaver: stores model bytes and a JSON metadata document through any
// storage object that offers upload_file(local, remote) and
// download_file(remote, local) (providers and the storage manager alike).
// Layout: <prefix>/<model_id>/model.bin and <prefix>/<model_id>/metadata.json.
// Models are kept in data formats (agent archives, the package's model format
// with tensors and boosters as data), never as free pickles, and are signed
// when a signing key is set.
#include "saver.hpp"
#include <cxxabi.h>

#include "korvane/pydef.hpp"
#include "korvane/safeload.hpp"
#include "korvane/textio.hpp"

#include <cctype>
#include <string>

namespace {

// Builds each method through python_def with an empty dict and this module's name; params is the
// Python parameter list and call the argument list handed on to impl.
py::object def(const char *name, const char *params, const char *call, py::object impl, const char *doc) {
    return korvane::python_def(name, params, call, std::move(impl), py::dict(), doc,
                               py::str("korvane_ai.utils.save_model"));
}

using korvane::imp;
namespace ks = korvane::saver;
namespace kvb = korvane::core::bytes;

// Model ids become stored paths: letters, digits, '-', '_' and inner '.' only.
void check_id(py::handle model_id) {
    korvane::require(model_id, korvane::Kind::Str, "model_id");
    std::string id = py::str(model_id);
    // An id passes when it is 1 to 128 characters, does not start with '.', and each character is
    // a letter, digit, '-', '_' or '.'; for example 'a1-b.c' passes, while '', '.x' and 'a/b'
    // raise ValueError.
    bool ok = !id.empty() && id.front() != '.' && id.size() <= 128;
    for (char c : id) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    if (!ok) throw py::value_error("Invalid model id: " + id);
}

py::object storage_of(py::object self) {
    py::object hub = self.attr("persistence_hub");
    // The storage object is the persistence_hub set by __init__; without one no save or load can
    // start.
    if (hub.is_none()) throw py::value_error("No storage object available for stored models");
    // An object-storage provider is built unconnected and refuses file operations
    // until it has a client: connect it on first use.
    if (py::hasattr(hub, "s3_client") && hub.attr("s3_client").is_none() && py::hasattr(hub, "connect"))
        hub.attr("connect")();
    return hub;
}

// (bytes, format): raw bytes, a stable-baselines3 archive, or the package's
// model format.
std::pair<py::bytes, const char *> serialise(py::object model) {
    // bytes are stored unchanged and a bytearray is copied into bytes, both under the format
    // 'bytes'.
    if (PyBytes_Check(model.ptr()) || PyByteArray_Check(model.ptr())) return {py::bytes(model), "bytes"};
    try {
        py::object Base = imp("stable_baselines3.common.base_class").attr("BaseAlgorithm");
        if (py::isinstance(model, Base)) {
            py::object buf = imp("io").attr("BytesIO")();
            model.attr("save")(buf);
            return {py::bytes(buf.attr("getvalue")()), "sb3_archive"};
        }
    } catch (py::error_already_set &e) {
        // Only a failed import of stable-baselines3 is passed over, falling through to the package
        // format; any other error while checking or saving an agent propagates.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // Everything else, agents included when stable-baselines3 cannot be imported, goes into the
    // package's model format.
    return {korvane::dump_model_pack(model), "korvane_pack"};
}

// Writes content to leaf in the work folder, then uploads that local copy to dest; true only when
// upload_file answers with a truthy value.
bool put(py::object storage, const kvb::WorkDir &work, const char *leaf, py::object content, const std::string &dest) {
    py::object path = ks::local_file(work, leaf);
    imp("pathlib").attr("Path")(path).attr("write_bytes")(content);
    return PyObject_IsTrue(storage.attr("upload_file")(path, dest).ptr()) == 1;
}

// The stored file's bytes, or None when nothing is stored under its name.  A file
// that is stored but does not arrive is an error that says why.
py::object get(py::object self, py::object storage, const kvb::WorkDir &work, const std::string &id, const char *leaf) {
    const std::string src = ks::remote(self, id, leaf);
    py::object path = ks::local_file(work, leaf);
    py::object p = imp("pathlib").attr("Path")(path);
    // A download counts only when it reports success and the file really appears in the work
    // folder.
    if (PyObject_IsTrue(storage.attr("download_file")(src, path).ptr()) == 1 && p.attr("exists")().cast<bool>())
        return p.attr("read_bytes")();
    // A storage without an exists method has a failed download taken as nothing stored.
    if (!py::hasattr(storage, "exists") || !korvane::truthy(storage.attr("exists")(src))) return py::none();
    long long size = 0;
    // size stays 0 unless the storage gives an integer size; check_room then tests the folder with
    // one byte.
    if (py::hasattr(storage, "get_file_info")) {
        py::object info = storage.attr("get_file_info")(src);
        if (PyDict_Check(info.ptr()) && PyLong_Check(info.attr("get")("size").ptr()))
            size = info.attr("get")("size").cast<long long>();
    }
    // check_room raises its own OSError when the work folder cannot hold the file; when it
    // returns, the storage is named as the cause below.
    ks::check_room(work, id, leaf, size);
    py::object exc = py::handle(PyExc_OSError)("Stored model " + id + " could not be fetched: the storage did not deliver " +
                                               leaf + " (its log says why)");
    // The OSError instance is raised through the Python error state, so callers see an OSError
    // carrying this message.
    PyErr_SetObject(PyExc_OSError, exc.ptr());
    throw py::error_already_set();
}

void init(py::object self, py::object persistence_hub, py::object prefix, py::object signing_key) {
    // prefix must be text; an empty signing_key is accepted here and later means the environment
    // variable is read instead.
    korvane::require(prefix, korvane::Kind::Str, "prefix");
    if (!signing_key.is_none() && !PyUnicode_Check(signing_key.ptr()) && !PyBytes_Check(signing_key.ptr()))
        throw py::type_error("signing_key must be text, bytes or None");
    self.attr("persistence_hub") = persistence_hub;
    self.attr("prefix") = prefix;
    self.attr("signing_key") = signing_key;
    self.attr("logger") = korvane::package_logger("korvane_ai.utils.save_model");
}

// A save that cannot finish takes back what it stored; when even that fails, its
// folder is left for the next sweep to try again.
void undo(py::object self, py::object storage, kvb::WorkDir &work, const std::string &id) {
    try {
        ks::undo_save(self, storage, id);
    } catch (py::error_already_set &e) {
        // release keeps the folder with its store record, so the sweep of a later begin finds it
        // dead and tries the undo again; the caller rethrows the save's own error afterwards.
        work.release();
        korvane::log_warning(self.attr("logger"), "Could not remove the unfinished model " + id + ": " +
                                                      py::str(e.value()).cast<std::string>());
    } catch (const std::exception &e) {
        work.release();
        korvane::log_warning(self.attr("logger"), "Could not remove the unfinished model " + id + ": " + e.what());
    }
}

py::object save_model(py::object self, py::object model, py::dict fields) {
    // The storage is looked up before serialising, so a missing hub fails before the model is
    // converted.
    py::object storage = storage_of(self);
    // Each named field must be text; version is '1.0.0' when not given, while the optional fields
    // are stored as given, None included.
    for (const char *k : {"model_name", "model_type", "broker", "symbol", "timeframe", "version"})
        korvane::require(fields[k], korvane::Kind::Str, k);
    auto [content, format] = serialise(model);
    // A uuid4 text is 36 hex digits and hyphens, which check_id accepts, so load_model can take
    // this id back.
    std::string id = py::str(imp("uuid").attr("uuid4")());
    py::dict meta;
    meta["model_id"] = id;
    for (auto kv : fields) meta[kv.first] = kv.second;
    meta["format"] = format;
    // Size and digest describe the serialised bytes that are uploaded, not the model object.
    meta["size_bytes"] = py::len(content);
    meta["sha256"] = imp("hashlib").attr("sha256")(content).attr("hexdigest")();
    meta["created_at"] = imp("datetime").attr("datetime").attr("now")().attr("isoformat")();
    // Signing comes after every other entry is set, because the signature covers the metadata as
    // well as the bytes; without a key sign adds nothing.
    ks::sign(self, meta, content);
    py::object json = imp("json").attr("dumps")(meta, py::arg("default") = korvane::builtin("str"));
    // begin clears dead folders first and records in the new folder which store this save goes to,
    // so a process dying from here on is undone by a later sweep.
    kvb::WorkDir work = ks::begin(self, storage, ks::kSavePrefix + id, /*with_store=*/true);
    bool ok = false;
    try {
        // Model bytes go up before metadata, and the && skips the metadata when the bytes are
        // refused: a load treats metadata as the sign that a model exists, so a save cut short
        // leaves nothing loadable.
        ok = put(storage, work, "model.bin", content, ks::remote(self, id, "model.bin")) &&
             put(storage, work, "metadata.json", json.attr("encode")("utf-8"), ks::remote(self, id, "metadata.json"));
        // mark_done deletes the store record only after both uploads, so no later sweep undoes
        // this stored model.
        if (ok) ks::mark_done(work);
    } catch (...) {
        // Any exception during upload removes what was stored, then the original error propagates.
        undo(self, storage, work, id);
        throw;
    }
    // An upload answered with a false value is undone and reported as ValueError naming the id.
    if (!ok) {
        undo(self, storage, work, id);
        throw py::value_error("Storage refused the model " + id);
    }
    try {
        // Removal failure is ignored because the model is stored; a forced unwind of a thread
        // ending at exit is passed on.
        work.remove();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        // the model is stored and answered; the folder goes with a later sweep
    }
    korvane::log_info(self.attr("logger"), "Model stored with ID: " + id);
    return py::str(id);
}

py::tuple load_model(py::object self, py::object model_id) {
    // The id is checked before any storage or temporary folder is touched.
    check_id(model_id);
    py::object storage = storage_of(self);
    std::string id = py::str(model_id);
    // Load folders get a random 16-hex-digit name, so concurrent loads of one id never share a
    // folder.
    std::string name = ks::kLoadPrefix + py::str(imp("secrets").attr("token_hex")(8)).cast<std::string>();
    kvb::WorkDir work = ks::begin(self, storage, name, /*with_store=*/false);
    py::object meta_bytes = get(self, storage, work, id, "metadata.json");
    // None means the storage reports nothing stored under the metadata name, which is answered as
    // (None, {}).
    if (meta_bytes.is_none()) return py::make_tuple(py::none(), py::dict());
    // Metadata is stored after the bytes it describes: bytes missing beside it are damage, not absence.
    py::object content = get(self, storage, work, id, "model.bin");
    if (content.is_none()) throw py::value_error("Stored model " + id + " has metadata but no model bytes");
    try {
        work.remove();
    } catch (...) {
        // the folder goes with a later sweep
    }
    // The metadata is parsed only after both files arrived, and must be a JSON object.
    py::object meta = imp("json").attr("loads")(meta_bytes);
    if (!PyDict_Check(meta.ptr())) throw py::value_error("Stored model " + id + " has no metadata map");
    // The signature is checked before the checksum; with no key verify returns at once and only
    // the checksum guards the bytes.
    ks::verify(self, id, meta, content);
    py::object digest = meta.attr("get")("sha256");
    // A metadata map without a sha256 entry skips the checksum comparison.
    if (!digest.is_none() && !digest.equal(imp("hashlib").attr("sha256")(content).attr("hexdigest")()))
        throw py::value_error("Stored model " + id + " does not match its checksum");
    return py::make_tuple(content, meta);
}

// The types restored as agent archives; TRPO and QRDQN come from sb3_contrib, the rest from
// stable_baselines3.
const char *const kAgentTypes[] = {"PPO", "A2C", "DQN", "SAC", "TD3", "TRPO", "QRDQN"};

// A live model from stored bytes, through the restricted roads only.
py::object restore_model(py::object self, py::object data, py::object model_type) {
    if (!PyBytes_Check(data.ptr())) throw py::type_error("model_data must be bytes");
    korvane::require(model_type, korvane::Kind::Str, "model_type", true);
    // A None model_type becomes the empty type, which matches no agent.
    std::string type = model_type.is_none() ? "" : py::str(model_type).cast<std::string>();
    // Matching is exact and case-sensitive, so 'ppo' falls through to the non-agent paths.
    for (const char *agent : kAgentTypes) {
        if (type != agent) continue;
        const char *package = type == "TRPO" || type == "QRDQN" ? "sb3_contrib" : "stable_baselines3";
        return korvane::load_agent(imp(package).attr(agent), data);
    }
    // Other bytes load through the package format when recognised, else through safe_loads scoped
    // to stored models.
    if (korvane::is_model_pack(data)) return korvane::load_model_pack(data);
    return korvane::safe_loads(data, korvane::DecodeScope::StoredModel);
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Model saver: model bytes and metadata through the facade's storage object.";
    py::dict ns;
    ns["__doc__"] = "Stores and loads models (bytes plus a JSON metadata document) through a storage object.";
    // Each entry is a Python-level function whose parameter list carries the defaults;
    // save_model's call expression packs the metadata arguments into the dict the C++ function
    // takes as fields.
    ns["__init__"] = def("__init__", "self, persistence_hub=None, prefix='models', signing_key=None",
                         "self, persistence_hub, prefix, signing_key", py::cpp_function(&init),
                         "Args:\n    persistence_hub: storage object with upload_file and download_file.\n"
                         "    prefix: stored-path prefix of the models.\n"
                         "    signing_key: HMAC-SHA256 key (text or bytes) signing stored models; when None or empty the\n"
                         "        environment variable KORVANE_AI_MODEL_SIGNING_KEY is read at each use.  With a\n"
                         "        key set, loading refuses a model whose signature is missing or does not verify.");
    ns["save_model"] = def(
        "save_model",
        "self, model, model_name, model_type, broker, symbol, timeframe, version='1.0.0', config_snapshot=None, "
        "performance_metrics=None, tags=None, notes=None, training_info=None",
        "self, model, dict(model_name=model_name, model_type=model_type, broker=broker, symbol=symbol, "
        "timeframe=timeframe, version=version, config_snapshot=config_snapshot, "
        "performance_metrics=performance_metrics, tags=tags, notes=notes, training_info=training_info)",
        py::cpp_function(&save_model),
        "Store a model with its metadata: raw bytes as given, a stable-baselines3 agent as its archive, any\n"
        "other object in the package's model format (tensors via torch.save, xgboost boosters as JSON,\n"
        "the rest as a pickle that the restricted unpickler reads back).  Signed when a key is set.\n\n"
        "Returns:\n    The new model id.");
    ns["load_model"] = def("load_model", "self, model_id", "self, model_id", py::cpp_function(&load_model),
                           "Load a stored model's bytes after checking its signature (when a key is set) and checksum.\n\n"
                           "Returns:\n    (model bytes, metadata map), or (None, {}) when nothing is stored under the id.\n\n"
                           "Raises:\n    OSError when a stored model cannot be fetched (saying why), ValueError when it\n"
                           "    does not verify.");
    ns["restore_model"] = def("restore_model", "self, model_data, model_type=None", "self, model_data, model_type",
                              py::cpp_function(&restore_model),
                              "Turn stored bytes into a live model without running code from them: agent archives\n"
                              "for the agent types, the package's model format, else the restricted unpickler.");
    // The ModelSaver class is built from this namespace with no base classes.
    korvane::new_class(m, "ModelSaver", py::tuple(), ns);
}
