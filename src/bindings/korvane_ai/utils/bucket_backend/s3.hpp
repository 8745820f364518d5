// Shared pieces of the object-storage provider's binding files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include "bytes/pipeline.hpp"

#include <string>

namespace kvb = korvane::core::bytes;

namespace s3b {

inline constexpr const char *kModule = "korvane_ai.utils.bucket_backend";
inline constexpr const char *kMeta = ".metadata.json";

// Handles kept for the module's lifetime (leaked, never destroyed at exit).
struct Handles {
    py::handle module;
    py::handle storage_exception, storage_connection_error;
    py::handle client_error, no_credentials_error, endpoint_connection_error;
    py::handle path_cls, json, mimetypes, tempfile, os, shutil, bad_gzip;
    py::handle provider_cls;
};
Handles &handles();

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);

// The connection guard: a client and an available bucket.
bool ready(py::handle self);
// "MinIO" with a non-empty endpoint, else `other`.
const char *service(py::handle self, const char *other);
// The bucket name as Python holds it.
py::object bucket(py::handle self);

// Whether a Python error is botocore's error answer of the service, and its code.
bool is_client_error(py::error_already_set &e);
std::string error_code(py::error_already_set &e);

[[noreturn]] void raise_storage(py::handle message);
void log(py::handle self, const char *level, py::handle message);

// Key bytes and chunk size for scrambling, checked at every use.
std::string key_bytes(py::handle self);
std::size_t chunk_of(py::handle self);

// Runs pure C++ work without the GIL; core errors become OSError,
// gzip.BadGzipFile or ValueError.
[[noreturn]] void rethrow_core();
template <class F>
auto nogil(F &&f) -> decltype(f()) {
    try {
        py::gil_scoped_release release;
        return f();
    } catch (const py::error_already_set &) {
        throw;
    } catch (...) {
        rethrow_core();
    }
}

void init_connect(py::dict &ns);
void init_upload(py::dict &ns);
void init_download(py::dict &ns);
void init_queries(py::dict &ns);

}  // namespace s3b
