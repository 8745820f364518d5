/*
 * Wraps POSIX file calls so that failures throw IoError carrying errno and the path, retrying the
 * calls a signal interrupts. Fd owns one descriptor and closes it when destroyed or overwritten by
 * a move. The read and write helpers loop over partial transfers. TempFile creates a staging file
 * under an exclusive flock through its own description of the directory; commit or commit_new then
 * renames it into place, with a second handle keeping the lock until the rename, and its
 * destructor unlinks a file that was never committed.
 */
#include "bytes/fileio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace korvane::core::bytes {

// The message is strerror's text for the code, so what() reads like the system's own error while
// code and path stay available separately.
IoError::IoError(int c, std::string p) : std::runtime_error(std::strerror(c)), code(c), path(std::move(p)) {}

Fd &Fd::operator=(Fd &&o) noexcept {
    // Without this check a self-move would close the descriptor and then leave the object empty.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    // Close errors are dropped here; callers that must learn of a failed flush call close_checked
    // first.
    if (fd_ >= 0) ::close(fd_);
}

void Fd::close_checked(const std::string &path) {
    int fd = fd_;
    // The handle is cleared before closing, so the destructor never closes the same number again,
    // even when this throws.
    fd_ = -1;
    // An interrupted close (EINTR) is not reported as a failure.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError(errno, path);
}

Fd Fd::dup(const std::string &path) const {
    // The new handle shares the open file description, and with it the offset and any flock; the
    // lowest free number is taken, with close-on-exec set.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw IoError(errno, path);
    return Fd(fd);
}

Fd open_read(const std::string &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError(errno, path);
    return Fd(fd);
}

std::size_t read_some(int fd, void *buf, std::size_t n, const std::string &path) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        // Zero means end of file and is returned as is; a short count is not an error here.
        if (r >= 0) return std::size_t(r);
        if (errno != EINTR) throw IoError(errno, path);
    }
}

std::size_t read_full(int fd, void *buf, std::size_t n, const std::string &path) {
    std::size_t got = 0;
    auto *p = static_cast<char *>(buf);
    while (got < n) {
        std::size_t r = read_some(fd, p + got, n - got, path);
        // End of file stops the loop, so a result below n means the file was shorter: n = 100 on a
        // 60-byte file returns 60 after one read of 60 and one of 0.
        if (r == 0) break;
        got += r;
    }
    return got;
}

void write_all(int fd, const void *buf, std::size_t n, const std::string &path) {
    const auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno, path);
        }
        // write may accept fewer bytes than asked, so the pointer and count advance by w and the
        // rest is sent again.
        p += w;
        n -= std::size_t(w);
    }
}

struct stat fstat_checked(int fd, const std::string &path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(errno, path);
    return st;
}

DirLock::DirLock(int dirfd, bool exclusive) {
    int r;
    do {
        r = ::flock(dirfd, exclusive ? LOCK_EX : LOCK_SH);
    } while (r != 0 && errno == EINTR);
    // Only a lock that was taken is recorded, so on failure the destructor unlocks nothing; the
    // caller's descriptor is borrowed and must outlive this object.
    if (r == 0) fd_ = dirfd;
}

DirLock::~DirLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

std::string dir_of(const std::string &path) {
    // "a/b" gives "a", "/a" gives "/", "a" gives "."; a trailing slash counts as the last
    // separator, so "a/b/" gives "a/b".
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string base_name(const std::string &path) {
    auto pos = path.find_last_of('/');
    // "a/b" gives "b", while "a/b/" gives an empty name.
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

int flock_retry(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

TempFile::TempFile(int dirfd, const std::string &shown, mode_t mode) {
    // The generator is seeded once per thread, so concurrent constructors share no generator
    // state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    // Our own description of the directory (a dup would share the caller's locks);
    // a directory we may write but not read falls back to a dup, unlocked.
    int d;
    bool own = true;
    do {
        d = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d < 0 && errno == EINTR);
    if (d < 0) {
        own = false;
        d = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);  // the directory outlives the caller's handle
        if (d < 0) throw IoError(errno, shown);
    }
    dir_ = Fd(d);
    // Shared while the file is made and locked; a failed lock (no flock here) is no error.
    const bool dir_locked = own && flock_retry(d, LOCK_SH) == 0;
    // Up to 100 random names are tried; a collision (EEXIST) or an interruption moves on to a new
    // name, and running out throws EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = kStagingPrefix;
        std::uint64_t r = rng();
        // Each of the 16 hex digits takes four bits of one 64-bit draw, lowest bits first.
        for (int i = 0; i < 16; ++i) name += hex[(r >> (4 * i)) & 15];
        // O_EXCL makes creation fail rather than reuse an existing entry, and O_NOFOLLOW keeps a
        // symbolic link of that name from being followed.
        int fd = ::openat(d, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            fd_ = Fd(fd);
            // The result is not checked, so where flock fails the file is still returned,
            // unlocked.
            flock_retry(fd, LOCK_EX);
            name_ = std::move(name);
            // For shown "/" this gives "/name" rather than "//name".
            path_ = (shown == "/" ? "" : shown) + "/" + name_;
            if (dir_locked) flock_retry(d, LOCK_UN);
            return;
        }
        if (errno != EEXIST && errno != EINTR) {
            // errno is saved because the unlock below may overwrite it.
            int e = errno;
            if (dir_locked) flock_retry(d, LOCK_UN);
            throw IoError(e, shown);
        }
    }
    if (dir_locked) flock_retry(d, LOCK_UN);
    throw IoError(EEXIST, shown);
}

TempFile::~TempFile() {
    // Nothing is removed after a commit, or when no name was ever set; a failed unlink is ignored.
    if (!done_ && dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

void TempFile::commit(const std::string &name) {
    // The lock lives on in a second handle: closing the first reports a failed flush,
    // and the name must not look abandoned before the rename.
    int h = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (h >= 0) hold_ = Fd(h);
    fd_.close_checked(path_);
    // If the rename throws, done_ stays false and the destructor unlinks the staging name.
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), name.c_str()) != 0) throw IoError(errno, name);
    done_ = true;
    // Closing the held handle after the rename ends the file's lock.
    hold_ = Fd();
}

void TempFile::commit_new(const std::string &name) {
    // After a commit_new that got past the close and then failed, fd_ is empty, so a second
    // attempt goes straight to the rename.
    if (fd_) {  // as in commit: the lock lives on in hold_ until the rename
        int h = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (h >= 0) hold_ = Fd(h);
        fd_.close_checked(path_);
    }
    // RENAME_NOREPLACE makes the rename fail with EEXIST when the target exists, leaving the
    // staging file in place.
    if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) throw IoError(errno, name);
        // No such rename here: a new link fails as well when the name is taken.
        if (::linkat(dir_.get(), name_.c_str(), dir_.get(), name.c_str(), 0) != 0) throw IoError(errno, name);
        ::unlinkat(dir_.get(), name_.c_str(), 0);
    }
    done_ = true;
    hold_ = Fd();
}

void TempFile::sync() {
    // fdatasync flushes the data and the metadata needed to read it back, not the timestamps.
    if (::fdatasync(fd_.get()) != 0) throw IoError(errno, path_);
}

void TempFile::sync_dir() const {
    if (::fsync(dir_.get()) != 0) throw IoError(errno, dir_of(path_));
}

void copy_times(int fd, const struct stat &st, const std::string &path) {
    // Index 0 is the access time and index 1 the modification time, the order futimens expects.
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, ts) != 0) throw IoError(errno, path);
}

void copy_stat(int fd, const struct stat &st, const std::string &path) {
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw IoError(errno, path);
    copy_times(fd, st, path);
}

}  // namespace korvane::core::bytes
