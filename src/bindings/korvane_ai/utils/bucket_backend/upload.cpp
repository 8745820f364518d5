// upload_file with its preparations, the metadata object, the content type
// and the raw scrambling transform.  Prepared files live in a fresh temporary
// directory of their own, never beside the caller's file.
#include "s3.hpp"

#include "bytes/parallel_gzip.hpp"
#include "bytes/scramble.hpp"

namespace s3b {

namespace {

constexpr const char *kUploadPrefix = "korvane-upload-";

// (prepared path, key): the source encoded into a new temporary directory
// under its own name with the last suffix replaced.
py::tuple prepare(py::object self, py::object local_path, py::object remote_path, bool gzip, bool scramble) {
    korvane::require_path(local_path, "local_path");
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    const char *sfx = scramble ? ".enc" : ".gz";
    kvb::Codec codec = codec_for(self, gzip, scramble);
    const Handles &h = handles();
    py::object src = h.path_cls(local_path);
    py::object name = src.attr("with_suffix")(sfx).attr("name");
    py::object dir = h.tempfile.attr("mkdtemp")(py::arg("prefix") = kUploadPrefix);
    py::object dest = h.path_cls(dir) / name;
    try {
        std::string s = korvane::fs_path_bytes(src), d = korvane::fs_path_bytes(dest);
        nogil([&] { kvb::encode_path(s, d, codec); return 0; });
    } catch (...) {
        h.shutil.attr("rmtree")(dir, py::arg("ignore_errors") = true);
        throw;
    }
    return py::make_tuple(dest, remote_path + py::str(sfx));
}

// Removes a prepared file and the temporary directory made for it.
void remove_prepared(py::handle path) {
    const Handles &h = handles();
    py::object p = h.path_cls(path);
    p.attr("unlink")(py::arg("missing_ok") = true);
    py::object parent = p.attr("parent");
    if (py::str(parent.attr("name")).attr("startswith")(kUploadPrefix).cast<bool>()) {
        try {
            parent.attr("rmdir")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
    }
}

py::dict user_metadata(py::handle metadata) {
    py::dict out;
    if (metadata.is_none()) return out;
    for (auto kv : py::reinterpret_borrow<py::dict>(metadata)) out[kv.first] = py::str(kv.second);
    return out;
}

py::object upload_file(py::object self, py::object local_path, py::object remote_path, py::object metadata) {
    korvane::require_path(local_path, "local_path");
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata", true);
    if (!ready(self)) {
        log(self, "error", py::str("S3 client not connected or bucket not available"));
        return py::bool_(false);
    }
    const Handles &h = handles();
    py::object shown = local_path, prepared;
    try {
        py::object lp = h.path_cls(local_path);
        shown = lp;
        if (!lp.attr("exists")().cast<bool>()) {
            py::str msg = korvane::join_text({py::str("Local file not found: "), lp});
            korvane::raise_instance(PyExc_FileNotFoundError, py::handle(PyExc_FileNotFoundError)(msg));
        }
        py::object upload_path = lp, key = remote_path;
        bool comp = korvane::truthy(self.attr("enable_compression"));
        bool enc = korvane::truthy(self.attr("enable_encryption"));
        if (comp || enc) {
            const char *step = comp && enc ? "_prepare_file_with_compression_and_encryption"
                               : comp      ? "_prepare_file_with_compression"
                                           : "_prepare_file_with_encryption";
            py::tuple pair = self.attr(step)(lp, remote_path);
            prepared = upload_path = pair[0];
            key = pair[1];
        }
        py::dict extra;
        extra["Metadata"] = user_metadata(metadata);
        extra["ContentType"] = self.attr("_guess_content_type")(key);
        // By file name, so the transfer reads parts from disk as it sends them.
        client(self).attr("upload_file")(py::str(upload_path), bucket(self), key,
                                                   py::arg("ExtraArgs") = extra);
        if (!metadata.is_none() && py::len(metadata) > 0) self.attr("_save_metadata")(remote_path, metadata);
        log(self, "info",
            korvane::join_text({py::str("Successfully uploaded "), lp, py::str(" to "),
                                py::str(service(self, "S3")), py::str("://"), bucket(self), py::str("/"),
                                remote_path}));
        if (prepared) {
            py::object p = prepared;
            prepared = py::object();
            remove_prepared(p);
        }
        return py::bool_(true);
    } catch (...) {
        py::str err = korvane::handled_error_text();
        if (prepared) {
            try {
                remove_prepared(prepared);
            } catch (py::error_already_set &) {
            }
        }
        log(self, "error",
            korvane::join_text({py::str("Failed to upload "), shown, py::str(" to "), remote_path, py::str(": "), err}));
        return py::bool_(false);
    }
}

void save_metadata(py::object self, py::object path, py::object metadata) {
    korvane::require(path, korvane::Kind::Str, "path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata");
    try {
        py::object key = path + py::str(kMeta);
        py::object body = handles().json.attr("dumps")(metadata, py::arg("indent") = 2);
        client(self).attr("put_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = key,
                                                  py::arg("Body") = body, py::arg("ContentType") = "application/json");
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "warning", korvane::join_text({py::str("Failed to save metadata for "), path, py::str(": "), err}));
    }
}

py::object guess_content_type(py::object, py::object filename) {
    py::object t = handles().mimetypes.attr("guess_type")(filename)[py::int_(0)];
    return korvane::truthy(t) ? t : py::object(py::str("application/octet-stream"));
}

}  // namespace

void init_upload(py::dict &ns) {
    def(ns, "upload_file", "self, local_path, remote_path, metadata=None", "self, local_path, remote_path, metadata",
        py::cpp_function(&upload_file),
        "Store a local file under remote_path (remote_path + '.gz' with compression, + '.enc' with scrambling, "
        "with or without compression).  A non-empty metadata map goes along as user metadata and as the "
        "object remote_path + '.metadata.json'.  True on success, False (logged) on any failure; the caller's "
        "file is only read.");
    struct Prep {
        const char *name;
        bool gzip, scramble;
    };
    for (Prep p : {Prep{"_prepare_file_with_compression", true, false},
                   Prep{"_prepare_file_with_encryption", false, true},
                   Prep{"_prepare_file_with_compression_and_encryption", true, true}}) {
        def(ns, p.name, "self, local_path, remote_path", "self, local_path, remote_path",
            py::cpp_function([p](py::object s, py::object l, py::object r) { return prepare(s, l, r, p.gzip, p.scramble); }),
            "Encode the file into a new temporary directory; answers (prepared path, object key).");
    }
    def(ns, "_xor_encrypt_decrypt", "self, data, key", "self, data, key",
        py::cpp_function(&korvane::bytework::xor_method),
        "Keyed scrambling of one block: byte i XOR key byte (i mod len(key)); its own inverse.\n"
        "Scrambling is not encryption: it protects neither the secrecy nor the integrity of the stored bytes.");
    def(ns, "_guess_content_type", "self, filename", "self, filename", py::cpp_function(&guess_content_type),
        "The media type mimetypes guesses for a key, else application/octet-stream.");
    def(ns, "_save_metadata", "self, path, metadata", "self, path, metadata", py::cpp_function(&save_metadata),
        "Write the metadata object path + '.metadata.json' (JSON, indent 2); failures are logged as a warning.");
}

}  // namespace s3b
