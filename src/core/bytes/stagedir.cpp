/*
 * Creates and sweeps staging folders. The constructor makes a randomly named folder through its
 * own descriptor of the parent and holds it with a shared flock. remove_dead_staging_dirs takes an
 * exclusive non-blocking flock on each candidate, so a folder is removed only when no writer holds
 * it. Both sides check again after locking that the name still refers to the folder they opened,
 * since a sweep and a creation can interleave.
 */
#include "bytes/stagedir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>

namespace korvane::core::bytes {

namespace {

// Refuses a symlink at `name` and retries only on EINTR; on failure it returns an empty Fd with
// errno left set.
Fd open_dir_at(int parent, const std::string &name) {
    int fd;
    do {
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// Whether `name` in `parent` is still the folder open as `fd`.
bool same_entry(int parent, const std::string &name, int fd) {
    struct stat named {}, open {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstat(fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

StagingDir::StagingDir(const Dir &parent, const std::string &prefix) {
    // One generator per thread, seeded once.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    int d = ::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0);
    if (d < 0) throw IoError(errno, parent.shown());
    parent_ = Dir(Fd(d), parent.shown());
    // Up to 100 random names: a name clash or EINTR tries a fresh name, other errors throw, and
    // 100 misses throw EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        std::uint64_t r = rng();
        for (int i = 0; i < 16; ++i) name += hex[(r >> (4 * i)) & 15];
        if (::mkdirat(d, name.c_str(), 0700) != 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            throw IoError(errno, parent.shown());
        }
        Fd fd = open_dir_at(d, name);
        if (!fd) {
            if (errno == ENOENT) continue;  // swept before we held it
            // Kept before unlinkat can overwrite errno.
            int e = errno;
            ::unlinkat(d, name.c_str(), AT_REMOVEDIR);
            throw IoError(e, parent_.shown_of(name));
        }
        // Blocks while a sweep holds it; after that the name must still be ours.
        flock_retry(fd.get(), LOCK_SH);
        // A sweep may have locked and removed the folder between open and flock; if the name no
        // longer points at it, start over with a new name.
        if (!same_entry(d, name, fd.get())) continue;
        held_ = std::move(fd);
        name_ = std::move(name);
        path_ = parent_.shown_of(name_);
        return;
    }
    throw IoError(EEXIST, parent.shown());
}

// Also true once remove() has let the folder go.
bool StagingDir::gone() const { return !held_ || !same_entry(parent_.fd(), name_, held_.get()); }

void StagingDir::remove() {
    if (!held_) return;
    // Only the tree still under our name is removed; if the name now refers to another entry, that
    // entry is left alone.
    if (same_entry(parent_.fd(), name_, held_.get())) parent_.remove_tree(name_);
    held_ = Fd();
}

void remove_dead_staging_dirs(const Dir &parent, const std::string &prefix, std::vector<std::string> &removed) {
    const std::vector<std::string> names = parent.names_starting(prefix);
    const uid_t me = ::geteuid();
    for (const auto &n : names) {
        struct stat st {};
        if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only folders owned by the effective user are taken; links, files and other users'
        // folders are skipped.
        if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        Fd fd = open_dir_at(parent.fd(), n);
        if (!fd) continue;
        if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // held by a live writer
        if (!same_entry(parent.fd(), n, fd.get())) continue;
        try {
            parent.remove_tree(n);
        } catch (const IoError &) {
            continue;  // what stays is tried again by the next sweep
        }
        removed.push_back(n);
    }
}

}  // namespace korvane::core::bytes
