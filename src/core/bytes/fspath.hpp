// Path resolution and tree walks for the local store.  Paths are raw bytes
// (the file-system encoding), never re-encoded here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::core::bytes {

// The process working directory joined in front of a relative path.
std::string make_absolute(const std::string &path);

// Like os.path.realpath (non-strict): every existing symbolic link on the way
// is followed, dangling ones too, "." and ".." are removed, and a missing tail
// is kept as written.  Throws IoError for loops, over-long names, refused access.
std::string resolve_path(const std::string &path);

// Whether `path` is `base` or lies below it (whole components; both resolved).
bool is_within(const std::string &path, const std::string &base);

// Whether any component of `path` is "..".
bool has_parent_ref(const std::string &path);

enum class Kind { Missing, File, Dir, Link, Other };
Kind kind_of(const std::string &path);  // follows symbolic links (never answers Link)

// mkdir -p with `mode` (less the umask) for the levels it creates; an existing
// directory is fine, anything else in the way is an error.
void make_dirs(const std::string &path, mode_t mode = 0777);

// Removes the regular files directly inside <base>/<sub> whose modification
// time is strictly before `cutoff` (seconds since the epoch).  <base>/<sub>
// must be a real directory, not a symbolic link; entries are never followed.
// Staging files (kStagingPrefix) are left to Dir::remove_dead_staging, which
// keeps those whose writer is still at work, and pending members of pairs to
// settle_pairs (bytes/pairs.hpp).
// `removed` gets the names removed before any failure (which is thrown).
void cleanup_dir(const std::string &base, const std::string &sub, double cutoff, std::vector<std::string> &removed);

}  // namespace korvane::core::bytes
