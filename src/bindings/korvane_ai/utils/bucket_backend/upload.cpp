// upload_file with its preparations, the metadata object, the content type
// and the raw scrambling transform.  Prepared files live in a fresh temporary
// directory of their own, never beside the caller's file; the directory is
// held (bytes/stagedir.hpp) until the upload removes it, so the next prepared
// upload removes those of processes that died meanwhile and none of a live one.
#include "s3.hpp"
#include <cxxabi.h>

#include "bytes/parallel_gzip.hpp"
#include "bytes/scramble.hpp"
#include "bytes/stagedir.hpp"

#include <map>
#include <memory>

namespace s3b {

namespace {

constexpr const char *kUploadPrefix = "korvane-upload-";

// The directories of this process's prepared files, by path, held until their
// upload removes them.  Touched under the GIL only; never destroyed (a forked
// child's copy only keeps the inherited handles open).
std::map<std::string, std::unique_ptr<kvb::StagingDir>> &held() {
    static auto *m = new std::map<std::string, std::unique_ptr<kvb::StagingDir>>();
    return *m;
}

// A new held directory in the system temporary directory, after removing the
// directories of dead uploads there and forgetting ours that someone removed.
py::object new_upload_dir() {
    const Handles &h = handles();
    py::object tmp = h.tempfile.attr("gettempdir")();
    std::string parent = korvane::fs_path_bytes(tmp);
    for (auto it = held().begin(); it != held().end();) {
        it = it->second->gone() ? held().erase(it) : std::next(it);
    }
    auto dir = nogil([&] {
        kvb::Dir d = kvb::Dir::open_path(parent);
        std::vector<std::string> removed;
        try {
            kvb::remove_dead_staging_dirs(d, kUploadPrefix, removed);
        } catch (const kvb::IoError &) {
            // housekeeping only: the next upload tries again
        }
        return std::make_unique<kvb::StagingDir>(d, kUploadPrefix);
    });
    py::object path = h.path_cls(tmp) / py::str(dir->name());
    held()[korvane::fs_path_bytes(path)] = std::move(dir);
    return path;
}

// Removes a held directory with what it holds; false when it is not one.
bool remove_held(py::handle dir) {
    auto it = held().find(korvane::fs_path_bytes(dir));
    if (it == held().end()) return false;
    std::unique_ptr<kvb::StagingDir> d = std::move(it->second);
    held().erase(it);
    nogil([&] { d->remove(); return 0; });
    return true;
}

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
    py::object dir = new_upload_dir();
    py::object dest = dir / name;
    try {
        std::string s = korvane::fs_path_bytes(src), d = korvane::fs_path_bytes(dest);
        nogil([&] { kvb::encode_path(s, d, codec); return 0; });
    } catch (...) {
        try {
            remove_held(dir);
        } catch (abi::__forced_unwind &) {
            throw;  // a thread ended at exit: no clean-up here
        } catch (...) {
            // the encoding error is the one reported; a dead upload's directory goes with the next sweep
        }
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
    if (remove_held(parent)) return;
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

// Writes the metadata object of `path`, tied to the object with `tie` (None:
// untied); failures are logged as a warning.
void write_metadata(py::handle self, py::object path, py::object metadata, py::object tie) {
    try {
        py::object key = path + py::str(kMeta);
        py::object body = handles().json.attr("dumps")(metadata, py::arg("indent") = 2);
        py::dict own;
        if (!tie.is_none()) own[kTie] = tie;
        client(self).attr("put_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = key,
                                        py::arg("Body") = body, py::arg("ContentType") = "application/json",
                                        py::arg("Metadata") = own);
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "warning", korvane::join_text({py::str("Failed to save metadata for "), path, py::str(": "), err}));
    }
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
        // A new token ties this upload's object and metadata object together.
        py::object tie = handles().os.attr("urandom")(16).attr("hex")();
        py::dict user = user_metadata(metadata);
        user[kTie] = tie;
        py::dict extra;
        extra["Metadata"] = user;
        extra["ContentType"] = self.attr("_guess_content_type")(key);
        // By file name, so the transfer reads parts from disk as it sends them.
        client(self).attr("upload_file")(py::str(upload_path), bucket(self), key,
                                                   py::arg("ExtraArgs") = extra);
        if (!metadata.is_none() && py::len(metadata) > 0) write_metadata(self, remote_path, metadata, tie);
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

// Standalone, the metadata object describes the object stored now.
void save_metadata(py::object self, py::object path, py::object metadata) {
    korvane::require(path, korvane::Kind::Str, "path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata");
    py::object tie = py::none();
    try {
        py::object found = locate(self, path);
        if (!found.is_none()) tie = tie_of(found[py::int_(1)].attr("get")("Metadata"));
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "warning", korvane::join_text({py::str("Failed to save metadata for "), path, py::str(": "), err}));
        return;
    }
    write_metadata(self, path, metadata, tie);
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
        "Write the metadata object path + '.metadata.json' (JSON, indent 2) for the object stored under path now; "
        "failures are logged as a warning.");
}

}  // namespace s3b
