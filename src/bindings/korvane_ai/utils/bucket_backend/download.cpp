// download_file and the processing steps.  Nothing is written at the local
// path until the whole file is ready: plain objects arrive in a staging file
// beside it, encoded ones in a temporary directory, and the result is renamed
// into place.
#include "s3.hpp"

#include "bytes/parallel_gzip.hpp"

#include <cerrno>

namespace s3b {

namespace {

enum class Step { Plain, Gunzip, Unscramble, Both };

kvb::Codec codec_for(py::handle self, Step step) {
    return s3b::codec_for(self, step == Step::Gunzip || step == Step::Both,
                          step == Step::Unscramble || step == Step::Both);
}

py::object process(py::object self, py::object src, py::object dest, Step step) {
    korvane::require_path(src, "temp_path");
    korvane::require_path(dest, "local_path");
    kvb::Codec c = codec_for(self, step);
    std::string s = korvane::fs_path_bytes(src), d = korvane::fs_path_bytes(dest);
    nogil([&] { kvb::decode_path(s, d, c); return 0; });
    return py::bool_(true);
}

const char *step_method(Step step) {
    switch (step) {
        case Step::Gunzip: return "_process_downloaded_file_with_decompression";
        case Step::Unscramble: return "_process_downloaded_file_with_decryption";
        default: return "_process_downloaded_file_with_decompression_and_decryption";
    }
}

[[noreturn]] void raise_os(PyObject *type, int code, py::handle path) {
    py::object strerror = handles().os.attr("strerror")(code);
    korvane::raise_instance(type, py::handle(type)(code, strerror, py::str(path)));
}

// Whether a transfer failed because the object was replaced while its parts
// were being fetched (the parts are pinned to the ETag seen first).
bool replaced_meanwhile(py::error_already_set &e) {
    py::object cause = e.value().attr("__context__");
    if (cause.is_none() || !korvane::builtin("isinstance")(cause, handles().client_error).cast<bool>()) return false;
    py::object code = cause.attr("response").attr("get")("Error", py::dict()).attr("get")("Code");
    return !code.is_none() && py::str(code).equal(py::str("PreconditionFailed"));
}

// The object into the open file `f`.  The managed transfer fetches a large
// object in ranges of one version; when an upload replaces it meanwhile, the
// object is fetched again in one request, which answers one whole version.
void fetch_object(py::object self, py::object key, py::object f) {
    py::object client = s3b::client(self);
    try {
        client.attr("download_fileobj")(bucket(self), key, f);
        return;
    } catch (py::error_already_set &e) {
        if (!replaced_meanwhile(e)) throw;
    }
    f.attr("seek")(0);
    f.attr("truncate")();
    py::object body = client.attr("get_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = key)["Body"];
    try {
        py::object write = f.attr("write");
        for (py::handle chunk : body.attr("iter_chunks")(py::arg("chunk_size") = 1 << 20)) write(chunk);
    } catch (...) {
        body.attr("close")();
        throw;
    }
    body.attr("close")();
}

// The object straight into a staging file beside `lp`, renamed over it.
void fetch_plain(py::object self, py::object key, py::object lp) {
    const Handles &h = handles();
    py::object staging = h.tempfile.attr("NamedTemporaryFile")(
        py::arg("dir") = lp.attr("parent"), py::arg("prefix") = ".kvtmp-", py::arg("delete") = false);
    py::object name = staging.attr("name");
    try {
        fetch_object(self, key, staging);
        staging.attr("close")();
        h.os.attr("replace")(name, lp);
    } catch (...) {
        staging.attr("close")();
        h.path_cls(name).attr("unlink")(py::arg("missing_ok") = true);
        throw;
    }
}

void fetch_encoded(py::object self, py::object key, py::object lp, Step step) {
    const Handles &h = handles();
    py::object dir = h.tempfile.attr("mkdtemp")(py::arg("prefix") = "korvane-download-");
    try {
        py::object tmp = h.path_cls(dir) / py::str("object");
        py::object f = h.os.attr("fdopen")(
            h.os.attr("open")(tmp, h.os.attr("O_WRONLY") | h.os.attr("O_CREAT") | h.os.attr("O_EXCL"), 0600), "wb");
        try {
            fetch_object(self, key, f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        self.attr(step_method(step))(tmp, lp);
    } catch (...) {
        h.shutil.attr("rmtree")(dir, py::arg("ignore_errors") = true);
        throw;
    }
    h.shutil.attr("rmtree")(dir, py::arg("ignore_errors") = true);
}

py::object download_file(py::object self, py::object remote_path, py::object local_path) {
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require_path(local_path, "local_path");
    if (!ready(self)) {
        log(self, "error", py::str("S3 client not connected or bucket not available"));
        return py::bool_(false);
    }
    const Handles &h = handles();
    py::object shown = local_path;
    try {
        py::object lp = h.path_cls(local_path);
        shown = lp;
        lp.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        bool comp = korvane::truthy(self.attr("enable_compression"));
        bool enc = korvane::truthy(self.attr("enable_encryption"));
        // Compared as Python text: a name that has no UTF-8 form is refused by the
        // client with Python's own words, not here with a conversion error.
        auto ends = [&](const char *s) { return remote_path.attr("endswith")(s).cast<bool>(); };
        Step step = comp && enc ? Step::Both
                    : comp      ? Step::Gunzip
                    : enc       ? Step::Unscramble
                    : ends(".gz") ? Step::Gunzip
                    : ends(".enc") ? Step::Unscramble
                                   : Step::Plain;
        py::object key = remote_path + py::str(enc ? ".enc" : comp ? ".gz" : "");
        if (step == Step::Unscramble || step == Step::Both) key_bytes(self);  // before any transfer
        if (lp.attr("is_dir")().cast<bool>()) raise_os(PyExc_IsADirectoryError, EISDIR, lp);
        if (step == Step::Plain) {
            fetch_plain(self, key, lp);
        } else {
            fetch_encoded(self, key, lp, step);
        }
        log(self, "info",
            korvane::join_text({py::str("Successfully downloaded "), py::str(service(self, "S3")), py::str("://"),
                                bucket(self), py::str("/"), remote_path, py::str(" to "), lp}));
        return py::bool_(true);
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error",
            korvane::join_text({py::str("Failed to download "), remote_path, py::str(" to "), shown, py::str(": "), err}));
        return py::bool_(false);
    }
}

}  // namespace

void init_download(py::dict &ns) {
    def(ns, "download_file", "self, remote_path, local_path", "self, remote_path, local_path",
        py::cpp_function(&download_file),
        "Write the object stored for remote_path to local_path, gunzipped and/or unscrambled as the switches "
        "(or, with both off, the name's .gz/.enc suffix) say.  True on success, False (logged) on any failure; "
        "a failed download leaves local_path as it was.");
    struct P {
        const char *name;
        Step step;
    };
    for (P p : {P{"_process_downloaded_file_with_decompression", Step::Gunzip},
                P{"_process_downloaded_file_with_decryption", Step::Unscramble},
                P{"_process_downloaded_file_with_decompression_and_decryption", Step::Both}}) {
        def(ns, p.name, "self, temp_path, local_path", "self, temp_path, local_path",
            py::cpp_function([p](py::object s, py::object t, py::object l) { return process(s, t, l, p.step); }),
            "Decode a fetched object into local_path (replaced only when complete); answers True or raises.");
    }
}

}  // namespace s3b
