// Uploads from URLs, copies between providers and backups.  Temporary files
// are removed on every road, failures included.
#include "hub.hpp"

namespace hub {

// delete=False keeps the file on disk after close. It is closed at once so later code opens it by
// path, and the caller owns its removal.
py::object new_temp_file() {
    py::object f = handles().tempfile.attr("NamedTemporaryFile")(py::arg("delete") = false);
    py::object name = f.attr("name");
    f.attr("close")();
    return handles().path_cls(name);
}

// Any Python error is swallowed: this runs on failure paths, where the first error is the one
// reported.
void remove_quietly(py::handle path) {
    try {
        py::reinterpret_borrow<py::object>(path).attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set &) {
    }
}

namespace {

// Removes a temporary file the operation is done with.  The handle is cleared
// first, so a failure here is not followed by a second removal.
void drop_temp(py::object &tmp) {
    py::object done = std::move(tmp);  // leaves `tmp` empty
    // Unlike remove_quietly, an unlink error propagates. tmp is already empty by then, so the
    // caller's handler skips its own removal.
    done.attr("unlink")(py::arg("missing_ok") = true);
}

// The response body into `path`, chunk by chunk.
void write_body(py::handle response, py::handle path) {
    py::object f = korvane::builtin("open")(path, "wb");
    // The file is closed on every path; an error from writing or from the response is rethrown
    // after the close.
    try {
        py::object write = f.attr("write");
        for (py::handle chunk : response.attr("iter_content")(py::arg("chunk_size") = 8192)) {
            // Falsy chunks, such as empty bytes, are skipped.
            if (korvane::truthy(chunk)) write(chunk);
        }
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

py::object upload_from_url(py::object self, py::object url, py::object remote_path, py::object provider) {
    korvane::require(url, korvane::Kind::Str, "url");
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require(provider, korvane::Kind::Str, "provider", true);
    // Imported on each call, outside the try, so a missing requests raises ImportError to the
    // caller instead of answering False.
    py::object requests = korvane::builtin("__import__")("requests");
    py::object tmp;
    try {
        // stream=True leaves the body unread until iter_content; the timeout is 300 seconds.
        py::object response = requests.attr("get")(url, py::arg("stream") = true, py::arg("timeout") = 300);
        py::object result;
        // The inner handler closes the response on failure, and success closes it before the
        // upload, so no response stays open while storing.
        try {
            response.attr("raise_for_status")();
            tmp = new_temp_file();
            write_body(response, tmp);
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        // Goes through self.upload_file, so the same argument checks and provider lookup apply; a
        // None provider means the current one.
        result = self.attr("upload_file")(tmp, remote_path, provider);
        drop_temp(tmp);
        return result;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // tmp is empty when the failure came before the file existed or from drop_temp, so only a
        // leftover file is removed.
        if (tmp) remove_quietly(tmp);
        // Signed URLs carry their credentials in the query: never logged.
        py::str err = korvane::redact_urls_in(py::str(e.value()));
        log(self, "error",
            korvane::join_text({py::str("Failed to upload from URL "), korvane::redact_url(url), py::str(": "), err}));
        return py::bool_(false);
    }
}

py::object sync_files(py::object self, py::object source_provider, py::object target_provider,
                      py::object source_path, py::object target_path) {
    korvane::require(source_provider, korvane::Kind::Str, "source_provider");
    korvane::require(target_provider, korvane::Kind::Str, "target_provider");
    korvane::require(source_path, korvane::Kind::Str, "source_path");
    korvane::require(target_path, korvane::Kind::Str, "target_path");
    // An empty name passes the str check and then selects the current provider: sync_files('',
    // 's3', ...) copies from whichever provider is current.
    py::object src = find_provider(self, source_provider);
    py::object dst = find_provider(self, target_provider);
    // An unknown name answers False with no log entry, before any temporary file exists.
    if (src.is_none() || dst.is_none()) return py::bool_(false);
    py::object tmp;
    try {
        tmp = new_temp_file();
        py::object result = py::bool_(false);
        // Uploads only after a truthy download; otherwise the answer stays False and the temporary
        // file is still removed.
        if (korvane::truthy(src.attr("download_file")(source_path, tmp))) {
            result = dst.attr("upload_file")(tmp, target_path);
        }
        drop_temp(tmp);
        return result;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (tmp) remove_quietly(tmp);
        py::str err(e.value());
        log(self, "error", korvane::join_text({py::str("Failed to sync "), source_path, py::str(" to "), target_path,
                                               py::str(": "), err}));
        return py::bool_(false);
    }
}

py::object backup_to_provider(py::object self, py::object local_path, py::object backup_provider,
                              py::object backup_path) {
    korvane::require(local_path, korvane::Kind::Str, "local_path");
    korvane::require(backup_provider, korvane::Kind::Str, "backup_provider");
    korvane::require(backup_path, korvane::Kind::Str, "backup_path");
    // The current name is saved before switching, because upload_file below works on whichever
    // provider set_provider made current.
    py::object remembered = self.attr("current_provider");
    auto restore = [&] {
        // Restoring goes through set_provider, which connects the remembered provider again if its
        // flag is false; a falsy remembered name is not restored.
        if (korvane::truthy(remembered)) self.attr("set_provider")(remembered);
    };
    py::object result;
    try {
        result = py::bool_(false);
        // An unknown or unconnectable backup_provider gives False and no upload; that failed
        // switch leaves the current provider as it was.
        if (korvane::truthy(self.attr("set_provider")(backup_provider))) {
            result = self.attr("upload_file")(local_path, backup_path);
        }
    } catch (...) {
        // The error is rethrown after restoring; an error raised by restore itself replaces it.
        restore();
        throw;
    }
    restore();
    return result;
}

}  // namespace

void init_transfers(py::dict &ns) {
    def(ns, "upload_from_url", "self, url, remote_path, provider=None", "self, url, remote_path, provider",
        py::cpp_function(&upload_from_url),
        "Fetch a URL over HTTP(S) into a temporary file and store it; False (logged, with the URL's query and "
        "credentials masked) on failure.");
    def(ns, "sync_files", "self, source_provider, target_provider, source_path, target_path",
        "self, source_provider, target_provider, source_path, target_path", py::cpp_function(&sync_files),
        "Copy a stored file from one provider to another through a temporary file.");
    def(ns, "backup_to_provider", "self, local_path, backup_provider, backup_path",
        "self, local_path, backup_provider, backup_path", py::cpp_function(&backup_to_provider),
        "Store a local file in the named provider, then switch back to the current provider.");
}

}  // namespace hub
