// Agent archives (stable-baselines3 zip files): their JSON "data" document
// carries base64 pickles under ":serialized:".  Each one is decoded here
// through the restricted unpickler and handed to the library as
// `custom_objects`, which it then uses instead of unpickling the bytes itself;
// the archive's tensors are read by the library with torch's weights-only load.
#include "korvane/errors.hpp"
#include "korvane/safeload.hpp"

namespace korvane {

py::dict agent_archive_objects(py::handle archive) {
    py::dict out;
    py::object zf = imp("zipfile").attr("ZipFile")(imp("io").attr("BytesIO")(archive));
    py::object raw;
    try {
        if (py::list(zf.attr("namelist")()).contains(py::str("data"))) raw = zf.attr("read")("data");
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    if (!raw) return out;
    py::object doc = imp("json").attr("loads")(raw);
    if (!PyDict_Check(doc.ptr())) return out;
    py::object b64 = imp("base64").attr("b64decode");
    for (auto kv : py::reinterpret_borrow<py::dict>(doc)) {
        py::handle item = kv.second;
        if (!PyDict_Check(item.ptr()) || !py::reinterpret_borrow<py::dict>(item).contains(":serialized:")) continue;
        py::object text = item[":serialized:"];
        if (!PyUnicode_Check(text.ptr()))
            raise(imp("pickle").attr("UnpicklingError"),
                  "Agent archive entry '" + py::str(kv.first).cast<std::string>() + "' is not base64 text");
        out[kv.first] = safe_loads(b64(text.attr("encode")("ascii")), DecodeScope::AgentArchive);
    }
    return out;
}

py::object load_agent(py::handle cls, py::handle archive, py::dict kwargs) {
    py::dict objects = agent_archive_objects(archive);
    kwargs["custom_objects"] = objects;
    return cls.attr("load")(imp("io").attr("BytesIO")(archive), **kwargs);
}

}  // namespace korvane
