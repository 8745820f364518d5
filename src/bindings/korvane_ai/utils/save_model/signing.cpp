// Signatures of stored models: HMAC-SHA256 over the model bytes together with
// their metadata, keyed by the saver's key or KORVANE_AI_MODEL_SIGNING_KEY.
#include "saver.hpp"

namespace korvane::saver {
namespace {

// The metadata as signed: sorted keys, no blanks, ASCII only, without the
// signature entries, so it reads the same after a trip through JSON.
py::bytes signed_message(py::dict meta, py::bytes content) {
    py::dict plain = imp("json").attr("loads")(imp("json").attr("dumps")(meta, py::arg("default") = builtin("str")));
    for (const char *k : {kSignature, kSignatureAlgorithm})
        if (plain.contains(k)) PyDict_DelItemString(plain.ptr(), k);
    py::object text = imp("json").attr("dumps")(plain, py::arg("sort_keys") = true,
                                                py::arg("separators") = py::make_tuple(",", ":"));
    return py::bytes(py::bytes("korvane-model\n") + text.attr("encode")("ascii") + py::bytes("\n") + content);
}

std::string mac(const py::bytes &key, py::dict meta, py::bytes content) {
    py::object h = imp("hmac").attr("new")(key, signed_message(meta, content), imp("hashlib").attr("sha256"));
    return h.attr("hexdigest")().cast<std::string>();
}

}  // namespace

py::object signing_key(py::object self) {
    py::object key = py::getattr(self, "signing_key", py::none());
    // An empty key of either kind means "use the setting", never "no signing".
    if (key.is_none() || ((PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) && py::len(key) == 0))
        key = imp("os").attr("environ").attr("get")(kKeyVariable, py::none());
    if (key.is_none() || py::len(key) == 0) return py::none();
    if (PyUnicode_Check(key.ptr())) return key.attr("encode")("utf-8");
    if (PyBytes_Check(key.ptr())) return key;
    throw py::type_error("signing_key must be text or bytes");
}

void sign(py::object self, py::dict meta, py::bytes content) {
    py::object key = signing_key(self);
    if (key.is_none()) return;
    meta[kSignatureAlgorithm] = "hmac-sha256";
    meta[kSignature] = mac(key, meta, content);
}

void verify(py::object self, const std::string &id, py::dict meta, py::bytes content) {
    py::object key = signing_key(self);
    if (key.is_none()) return;
    py::object given = meta.attr("get")(kSignature);
    if (!PyUnicode_Check(given.ptr()) || !meta.attr("get")(kSignatureAlgorithm).equal(py::str("hmac-sha256")))
        throw py::value_error("Stored model " + id + " is not signed");
    if (!imp("hmac").attr("compare_digest")(given, py::str(mac(key, meta, content))).cast<bool>())
        throw py::value_error("Stored model " + id + " does not match its signature");
}

}  // namespace korvane::saver
