// Thin POSIX file helpers for the byte pipelines: errors carry errno and the
// path so the binding can raise the matching OSError.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvane::core::bytes {

struct IoError : std::runtime_error {
    int code;
    std::string path;
    IoError(int c, std::string p);
};

// Data that is not what its name promises (bad gzip stream, checksum mismatch).
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ChecksumError : DataError {
    using DataError::DataError;
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close_checked(const std::string &path);  // close and report a failed flush
    Fd dup(const std::string &path) const;        // a second handle on the same open file

private:
    int fd_ = -1;
};

Fd open_read(const std::string &path);
std::size_t read_some(int fd, void *buf, std::size_t n, const std::string &path);
// Fills buf completely unless end of file comes first.
std::size_t read_full(int fd, void *buf, std::size_t n, const std::string &path);
void write_all(int fd, const void *buf, std::size_t n, const std::string &path);
struct stat fstat_checked(int fd, const std::string &path);

// Name prefix of staging files; listings leave them out.
inline constexpr const char *kStagingPrefix = ".kvtmp-";

// A new, uniquely named file in the open directory `dirfd` (O_EXCL, `mode` less the
// umask): the staging file that is renamed over the destination once it is complete.
// `shown` names the directory in error messages.
//
// Its writer holds an exclusive flock on it until it is renamed or removed, so a
// staging file whose lock is free belongs to a writer that has gone (killed in
// mid-write) and may be removed (Dir::remove_dead_staging).  The file is created
// and locked while the directory is held shared (flock), so a sweep that holds
// the directory exclusively never meets one between its creation and its lock.
// Never make one while holding the directory's DirLock exclusively.
class TempFile {
public:
    TempFile(int dirfd, const std::string &shown, mode_t mode);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();  // removes the file unless committed
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // Makes the written contents durable (fdatasync), before a rename that must
    // not reach the disk ahead of them.
    void sync();
    // Close, then rename onto `name` in the same directory (atomic; a symbolic link
    // of that name is replaced, never followed).
    void commit(const std::string &name);
    // The same onto a name that must be new: IoError(EEXIST) when it is taken,
    // and the file stays staged.
    void commit_new(const std::string &name);
    // Makes the directory's entries durable (fsync), e.g. after commit.
    void sync_dir() const;

private:
    Fd dir_;  // a description of the directory of our own, so locking it touches no caller's lock
    Fd fd_;
    Fd hold_;  // keeps the file's lock from the final close until the rename
    std::string name_;
    std::string path_;  // shown form
    bool done_ = false;
};

// An advisory lock (flock) on an open directory for the object's lifetime: a
// reader holds it shared while it pairs a side file with the data it describes,
// a writer exclusive while it renames both into place, so neither sees one
// without the other.  Where the file system has no such locks it is a no-op.
class DirLock {
public:
    DirLock(int dirfd, bool exclusive);
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    ~DirLock();

private:
    int fd_ = -1;  // the caller's handle, locked; -1 when no lock was taken
};

// flock(2), retried when a signal interrupts it.
int flock_retry(int fd, int op);

std::string dir_of(const std::string &path);
std::string base_name(const std::string &path);

// Access/modification times of `st` onto an open file; with `mode`, its permission bits too.
void copy_times(int fd, const struct stat &st, const std::string &path);
void copy_stat(int fd, const struct stat &st, const std::string &path);

}  // namespace korvane::core::bytes
