// Shared pieces of the local storage provider's binding files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include "bytes/fspath.hpp"
#include "bytes/pipeline.hpp"

#include <string>
#include <vector>

namespace kvb = korvane::core::bytes;

namespace local {

// Handles kept for the module's lifetime (leaked, never destroyed at exit).
struct Handles {
    py::handle storage_exception;
    py::handle path_cls;  // pathlib.Path
    py::handle json;
    py::handle bad_gzip;  // gzip.BadGzipFile
    py::handle provider_cls;  // LocalStorageProvider
};
Handles &handles();

// Suffixes of stored forms: appended to the requested name, never replacing
// its own suffix, so different names never share a stored or side file.
inline const char *kGz = ".gz";
inline const char *kEnc = ".enc";
inline const char *kGzEnc = ".gz.enc";
inline const char *kMeta = ".metadata.json";

inline bool ends_with(const std::string &s, const char *suffix) {
    std::string t = suffix;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Adds a method (a real Python function with this parameter list) to `ns`.
void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);

// Runs pure C++ work without the GIL; core errors become OSError,
// gzip.BadGzipFile, StorageException or ValueError.
template <class F>
auto nogil(F &&f) -> decltype(f());
[[noreturn]] void rethrow_core();

[[noreturn]] void raise_storage(py::handle message);
// "".join(str(p) for p in parts): messages stay Python text, so names that are
// not valid UTF-8 (surrogate escapes) pass through unchanged.
py::str cat(std::initializer_list<py::handle> parts);
void log(py::handle self, const char *level, py::handle message);
// Text of the exception being handled (inside a catch block): str(exc) for a
// Python error, the OSError text for a file-system error.
py::str current_error();
[[noreturn]] void raise_value(const char *message);

// Text <-> raw file-system bytes (os.fsencode / os.fsdecode).
std::string fs_bytes(py::handle text);
py::str fs_text(const std::string &raw);
// str or os.PathLike -> raw bytes.
std::string local_bytes(py::handle path);
bool truthy(py::handle o);


// Confinement: the resolved location of a stored path inside the resolved base
// directory.  ".." parts, places outside the base and (unless allow_root) the
// base directory itself are refused with StorageException.
std::string resolve_stored(py::handle self, py::handle path, bool allow_root = false);
// The resolved base directory.
std::string resolved_base(py::handle self);
// An already resolved location with a suffix appended, confined again (the
// new name may be a symbolic link).
std::string resolve_sibling(py::handle self, const std::string &resolved, const char *suffix);

enum class Form { Exact, Gz, Enc, GzEnc };
struct Located {
    std::string path;  // resolved stored file; empty when none
    Form form = Form::Exact;
};
// The stored file of a requested name: the form the current switches write
// first, then the name itself, then the other stored forms.
Located locate(py::handle self, const std::string &resolved);

// Key bytes and chunk size for scrambling, checked afresh at every use.
std::string key_bytes(py::handle self);
std::size_t chunk_of(py::handle self);

// Side-file candidates of a resolved stored path: its own, then (for a stored
// form's name) the one of the requested name it came from.
std::vector<std::string> side_files(const std::string &resolved);
// The side file's JSON value, or a null object when absent/unreadable (no log).
py::object read_side(py::handle self, const std::string &resolved);

// The checksum the side file of `resolved` records for exactly the stored file
// `stored`; empty when there is none to verify against.
std::string expected_checksum(py::handle self, const std::string &resolved, const std::string &stored);

// Resolves a raw path and checks it lies inside the resolved base directory.
std::string confine_raw(py::handle self, const std::string &raw);

// Merges storage_type, uploaded_at, checksum (and stored_name when a stored
// file is known) into `metadata` and writes it as the side file `side`
// (staging file + rename).  Raises on failure.
void write_side(const std::string &side, py::dict metadata, py::object checksum, py::object stored_name);
// After an upload: writes the caller's map, or refreshes an existing side
// file's checksum when the map is empty; failures only log a warning.
void save_after_upload(py::handle self, py::handle path_text, const std::string &resolved, py::object metadata,
                       const std::string &stored, const std::string &digest);

void init_provider(py::module_ m, py::dict &ns);
void init_transfer(py::module_ m, py::dict &ns);
void init_metadata(py::module_ m, py::dict &ns);
void init_queries(py::module_ m, py::dict &ns);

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

}  // namespace local
