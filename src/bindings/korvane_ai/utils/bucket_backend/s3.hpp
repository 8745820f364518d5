// Shared pieces of the object-storage provider's binding files.
#pragma once

#include "korvane/bytework.hpp"
#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include "bytes/pipeline.hpp"

#include <string>

namespace kvb = korvane::core::bytes;

namespace s3b {

inline constexpr const char *kModule = "korvane_ai.utils.bucket_backend";
inline constexpr const char *kMeta = ".metadata.json";
// User metadata of a data object and of its metadata object: the same random
// token on both when they were written by one upload, so get_file_info trusts
// a metadata object only beside the object it was written with.
inline constexpr const char *kTie = "korvane-version-token";

// Handles kept for the module's lifetime (leaked, never destroyed at exit).
struct Handles {
    py::handle module;
    py::handle storage_exception, storage_connection_error;
    py::handle client_error, no_credentials_error, endpoint_connection_error;
    py::handle path_cls, json, mimetypes, tempfile, os, shutil;
    py::handle provider_cls;
};
Handles &handles();

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);

// A new client from the provider's settings (credentials from the settings,
// else the AWS_* / MINIO_* variables); StorageConnectionError without them.
py::object make_client(py::handle self);
// The provider's client (None when not connected), as this process's own: in a
// forked child the first use makes one of its own (client.cpp).
py::object client(py::handle self);

// The connection guard: a client and an available bucket.
bool ready(py::handle self);
// "MinIO" with a non-empty endpoint, else `other`.
const char *service(py::handle self, const char *other);
// The bucket name as Python holds it.
py::object bucket(py::handle self);

// Whether a Python error is botocore's error answer of the service, and its code.
bool is_client_error(py::error_already_set &e);
std::string error_code(py::error_already_set &e);

// (key, head response) of the stored object of `path` (the key the current
// switches store it as, then the name itself), or None when neither exists;
// other errors pass.
py::object locate(py::handle self, py::handle path);
// The tie token in a map of user metadata, or None; names are compared
// without case (some stores answer them capitalised).  `take` removes it.
py::object tie_of(py::handle user_metadata, bool take = false);

[[noreturn]] void raise_storage(py::handle message);
void log(py::handle self, const char *level, py::handle message);

// Key bytes for scrambling, and the codec of one transfer; the scrambling
// settings are checked at every use.
inline constexpr const char *kUnencodableKey = "Encryption key cannot be encoded as UTF-8";
std::string key_bytes(py::handle self);
kvb::Codec codec_for(py::handle self, bool gzip, bool scramble);

// Runs pure C++ work without the GIL; core errors become OSError,
// gzip.BadGzipFile or ValueError.
template <class F>
auto nogil(F &&f) -> decltype(f()) {
    return korvane::bytework::nogil(std::forward<F>(f), korvane::bytework::rethrow_core);
}

void init_connect(py::dict &ns);
void init_upload(py::dict &ns);
void init_download(py::dict &ns);
void init_queries(py::dict &ns);

}  // namespace s3b
