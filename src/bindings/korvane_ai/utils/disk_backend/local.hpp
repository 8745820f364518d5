// Shared pieces of the local storage provider's binding files.
#pragma once

#include "korvane/bytework.hpp"
#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include "bytes/beneath.hpp"
#include "bytes/fspath.hpp"
#include "bytes/pairs.hpp"
#include "bytes/pipeline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvb = korvane::core::bytes;

namespace local {

using korvane::fs_decode;
using korvane::fs_encode;
using korvane::fs_path_bytes;
using korvane::join_text;
using korvane::truthy;

// Handles kept for the module's lifetime (leaked, never destroyed at exit).
struct Handles {
    py::handle storage_exception;
    py::handle path_cls;  // pathlib.Path
    py::handle json;
    py::handle provider_cls;  // LocalStorageProvider
};
Handles &handles();

// Suffixes of stored forms: appended to the requested name, never replacing
// its own suffix, so different names never share a stored or side file.
inline const char *kGz = ".gz";
inline const char *kEnc = ".enc";
inline const char *kGzEnc = ".gz.enc";
inline const char *kMeta = ".metadata.json";

// A stored file (requested name + one of the stored forms' suffixes, in this
// order) and its side file, replaced as one (bytes/pairs.hpp).
const kvb::PairLayout &pair_layout();
// Whether a requested name's last component is kept for the provider's own files
// (staging files, pending members of pairs).
bool reserved_name(const std::string &rel);

// Modes of what the provider creates below its base directory.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

inline bool ends_with(const std::string &s, const char *suffix) {
    std::string t = suffix;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Adds a method (a real Python function with this parameter list) to `ns`.
void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);

// Runs pure C++ work without the GIL; core errors become OSError,
// gzip.BadGzipFile, StorageException or ValueError.  Every file-system call of
// the provider goes through it.
[[noreturn]] void rethrow_core();
template <class F>
auto nogil(F &&f) -> decltype(f()) {
    return korvane::bytework::nogil(std::forward<F>(f), rethrow_core);
}

// Messages are built with join_text (Python text, so names that are not valid
// UTF-8 pass through as surrogate escapes); names go between text and raw
// bytes with fs_encode / fs_decode / fs_path_bytes.
[[noreturn]] void raise_storage(py::handle message);
void log(py::handle self, const char *level, py::handle message);
// Text of the exception being handled (inside a catch block): str(exc) for a
// Python error, the OSError text for a file-system error.
py::str current_error();
[[noreturn]] void raise_value(const char *message);

// A stored path, confined: the base directory opened for this operation and the
// clean name below it.  Every later file operation is done relative to `base`
// by the kernel with no link followed (bytes/beneath.hpp), so what was checked
// is what is used.
struct Stored {
    kvb::Dir base;
    std::string base_real;  // the resolved base directory, for answers and messages
    std::string rel;        // "" is the base directory itself
    std::string path() const { return rel.empty() ? base_real : (base_real == "/" ? "" : base_real) + "/" + rel; }
};

// A stored path given as text by a caller.  ".." parts, places outside the base
// and (unless allow_root) the base directory itself are refused with StorageException.
Stored stored(py::handle self, py::handle path, bool allow_root = false);
// The same for raw file-system bytes (a resolved path handed to an internal routine).
Stored stored_raw(py::handle self, const std::string &raw, py::handle shown, bool allow_root = false);
// The resolved base directory.
std::string resolved_base(py::handle self);

// Parent and last component of a clean relative name.
std::string parent_of(const std::string &rel);
std::string name_of(const std::string &rel);

enum class Form { Exact, Gz, Enc, GzEnc };
const char *suffix_of(Form f);
// The form the current switches write.
Form current_form(py::handle self);
struct Located {
    bool found = false;
    std::string rel;  // the stored file below the base
    Form form = Form::Exact;
};
// The stored files of a requested name `rel` in its folder `parent` (pure C++).
// `own`, in lookup order: the form the current switches write, the name itself,
// the other forms.  A stored form belongs to the name unless it is another
// name's: what the current switches write for another name (x.gz of x, in a
// compressed store), or, in a plain store, where every file is its own name's,
// one that the name's side file does not claim.  `other`: the name itself when
// it is only another name's stored form (asked for by its stored-file name), or
// a folder of that name when nothing is stored under it.  A link at any of
// these names is refused.
struct Forms {
    std::vector<Located> own;
    Located other;
};
Forms forms_of(const kvb::Dir &parent, const std::string &rel, Form first);
// The stored file of a requested name: its first own form, else `other`.
Located locate(py::handle self, const Stored &s);

// Whether a pair (bytes/pairs.hpp) of the requested name `rel` waits to be
// completed in `dir`, its folder.
bool pending_for(const kvb::Dir &dir, const std::string &rel);
// Such a pair (or a decided delete) of the name or of a folder on its way, left
// half-way by a dead writer, settled (exclusively) before a stored form is
// chosen, so the choice sees the version the dead writer decided (pure C++;
// raises nothing).
void settle_pending(const Stored &s);

// The codec of one transfer; the scrambling key and chunk size are checked
// afresh at every use.
kvb::Codec codec_for(py::handle self, bool gzip, bool scramble);

// Side-file candidates of a stored name (relative): its own, then (for a stored
// form's name) the one of the requested name it came from.
std::vector<std::string> side_files(const std::string &rel);
// The first side file's bytes, or nullopt when there is none (pure C++: call
// without the GIL).  parse_side decodes them; read_side does both (a null object
// when absent).
std::optional<std::string> read_side_text(const Stored &s, const std::string &rel);
py::object parse_side(const std::string &text);
py::object read_side(const Stored &s, const std::string &rel);

// The stored file (raw name bytes) a side file's text vouches for, its top-level
// "stored_name"; empty when it names none (pure C++).
std::string side_claim(const std::string &text);

// The checksum a side file's text records for exactly the stored file
// `stored_rel`; empty when there is none to verify against.
std::string expected_checksum(const std::optional<std::string> &side_text, const std::string &stored_rel);

// SHA-256 of a regular stored file, read through one handle; throws when it is
// no regular file.
std::string stored_checksum(const Stored &s, const std::string &rel);

// Merges storage_type, uploaded_at, checksum (and stored_name when a stored
// file is known) into `metadata` and answers it as side-file text.  Raises on failure.
std::string side_text(py::dict metadata, py::object checksum, py::object stored_name);
// The text in a new staging file of `dir`, durable (pure C++).
std::unique_ptr<kvb::TempFile> stage_side(const kvb::Dir &dir, const std::string &text);
// side_text written as the side file `side_rel` (staging file + rename).  Raises on failure.
void write_side(const Stored &s, const std::string &side_rel, py::dict metadata, py::object checksum,
                py::object stored_name);

// The stored form of a requested name, written from the local file `src` into a staging
// file beside its place and not yet renamed there.
struct Pending {
    std::string rel;  // the stored name below the base
    int form = -1;    // its suffix in pair_layout(); -1: an internal routine's copy into a folder
    kvb::Staged data;
};

// upload_file and the internal upload routines (upload.cpp).
py::object upload_file(py::object self, py::object local_path, py::object remote_path, py::object metadata);
py::object upload_routine(py::object self, py::object local_path, py::object remote_path, py::object metadata,
                          bool gzip, bool scramble);

// delete_file and cleanup_temp_files (maintenance.cpp).
py::object delete_file(py::object self, py::object path);
py::object cleanup_temp_files(py::object self, py::object older_than_hours);

// The side file `name` of `dir` as it lies now: its bytes, or nullopt when it is
// absent, no regular file or unreadable (pure C++, no link followed).
std::optional<std::string> own_side(const kvb::Dir &dir, const std::string &name);
// What an upload does with its side file.  The caller's map is written whatever
// lies there; without one (or when it has no JSON form) the side file `seen`
// gets the new checksum, and that choice holds only while `seen` still lies
// there when the bytes go in (checked under the folder's exclusive lock).
struct SidePlan {
    std::optional<std::string> text;  // the side file to put in with the bytes; nullopt leaves it
    bool refresh = false;
    bool orphan = false;  // `seen` vouches for bytes that are gone: it goes
    std::optional<std::string> seen;
};
SidePlan side_plan(py::handle self, py::handle path_text, const Stored &s, py::object metadata,
                   const std::string &stored_rel, const std::string &digest);
// The refresh of the side file `seen`.  Failures only log a warning.
SidePlan side_refresh(py::handle self, py::handle path_text, const Stored &s, std::optional<std::string> seen,
                      const std::string &stored_rel, const std::string &digest);
// Puts the staged bytes and the side file that `plan` makes into place
// (commit.cpp).  Failures of the side file only log a warning.
void commit_upload(py::handle self, py::handle path_text, const Stored &s, Pending &p, SidePlan plan);

void init_provider(py::module_ m, py::dict &ns);
void init_transfer(py::module_ m, py::dict &ns);
void init_metadata(py::module_ m, py::dict &ns);
void init_queries(py::module_ m, py::dict &ns);

}  // namespace local
