// Names below an open directory handle.  Every lookup is done by the kernel
// relative to the handle, follows no symbolic link and cannot leave the
// directory (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a walk of
// single-component O_NOFOLLOW opens where that call is missing), so the name
// that is checked is the name that is used: swapping a folder for a link
// between a check and a use cannot redirect the use.
#pragma once

#include "bytes/fileio.hpp"
#include "bytes/fspath.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::core::bytes {

// A symbolic link met below the directory, or a name that would leave it.
struct EscapeError : std::runtime_error {
    std::string path;  // the relative name looked up
    explicit EscapeError(std::string p);
};

// Lexical clean-up of a relative name: empty and "." components are dropped,
// components are joined with '/'.  False when a ".." component occurs.
bool clean_relative(const std::string &in, std::string &out);

// Splits a clean relative name into its parent ("" for the top) and last component.
void split_last(const std::string &rel, std::string &parent, std::string &name);

class Dir {
public:
    Dir() = default;
    explicit Dir(Fd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
    // A directory the caller trusts, by path: links on the way to it are followed.
    static Dir open_path(const std::string &path);
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    const std::string &shown() const { return shown_; }
    std::string shown_of(const std::string &rel) const;

    // Opens a clean relative name below this directory ("" is the directory itself).
    // O_NOFOLLOW and O_CLOEXEC are added to `flags`.  Throws EscapeError when a link
    // is met, IoError for other failures.
    Fd open(const std::string &rel, int flags, mode_t mode = 0) const;
    // The same, but an absent name (ENOENT, ENOTDIR on the way) answers an empty Fd.
    Fd open_if(const std::string &rel, int flags, mode_t mode = 0) const;
    // An existing directory below; an empty Dir when absent.
    Dir sub_if(const std::string &rel) const;
    Dir sub(const std::string &rel) const;
    // Creates the missing directories of `rel` (mode less the umask) and answers the last;
    // each one created is made durable in its parent before the next one.
    // Anything but a directory in the way is an error (EEXIST); a link is an EscapeError.
    Dir make_dirs(const std::string &rel, mode_t mode) const;

    // The kind of one entry of this directory (`name` is one component), links not followed.
    Kind kind(const std::string &name) const;
    // Renames the entry `from` onto `to`, both in this directory (atomic).
    void rename(const std::string &from, const std::string &to) const;
    // Makes this directory's entries durable (fsync): renames and removals done so
    // far reach the disk before any later one.
    void sync() const;
    bool stat(const std::string &name, struct stat &st) const;  // lstat; false when absent (or too long to exist)
    void unlink(const std::string &name) const;                 // a file (or link), never a directory
    // Removes a directory tree below, never following links inside it.
    void remove_tree(const std::string &name) const;
    // Regular files below `rel` (not links), as paths `prefix`/... joined with '/'.
    // Unreadable subdirectories contribute nothing.  Names ending in `hide_suffix`,
    // staging files and pending members of pairs (bytes/pairs.hpp) are left out.
    std::vector<std::string> list_files(const std::string &prefix, const std::string &hide_suffix) const;
    // Staging files (TempFile) and pending members of pairs below, at any depth, as
    // paths joined with '/'; links never followed.
    std::vector<std::string> leftover_files() const;
    // Names of this directory's entries that begin with `prefix` ("." and ".." never).
    std::vector<std::string> names_starting(const std::string &prefix) const;
    // Staging files directly in this directory.
    std::vector<std::string> staging_here() const;
    // Removes those of the staging files `names` (entries of this directory) whose
    // writer has gone (their lock is free) and that were modified before `cutoff`;
    // where the file system keeps no locks, `unknown_is_dead` decides.  A name
    // already gone is skipped.  Hold this directory's DirLock exclusively around it
    // (see TempFile).  `removed` gets `prefix`/name of each removed before any
    // failure (a failed removal throws).
    void remove_dead_staging(const std::vector<std::string> &names, double cutoff, bool unknown_is_dead,
                             std::vector<std::string> &removed, const std::string &prefix = "") const;

private:
    Fd fd_;
    std::string shown_;
};

struct PairLayout;

// Over the whole tree below `base`, one directory at a time under its exclusive
// DirLock: the pairs that writers left unfinished are settled (settle_pairs, when
// `pairs` is given), then remove_dead_staging runs; a directory that cannot be
// read or has gone is skipped.  `removed` gets the staging paths (joined with '/')
// removed before any failure.
void sweep_staging(const Dir &base, double cutoff, std::vector<std::string> &removed,
                   const PairLayout *pairs = nullptr);

// Whether openat2 serves the lookups (false: the O_NOFOLLOW walk).  Setting the
// environment variable KORVANE_AI_DISABLE_OPENAT2=1 before the first lookup forces
// the walk, so both roads can be tested.
bool uses_openat2();

}  // namespace korvane::core::bytes
