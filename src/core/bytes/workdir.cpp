#include "bytes/workdir.hpp"
#include <cxxabi.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace korvane::core::bytes {

namespace {

// Our own open file description of the parent: a dup would share the caller's locks.
Dir own_parent(const Dir &parent) {
    int d;
    do {
        d = ::openat(parent.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d < 0 && errno == EINTR);
    if (d < 0) throw IoError(errno, parent.shown());
    return Dir(Fd(d), parent.shown());
}

// The lock lives in a file of the folder, not on the folder itself: work done
// in the folder (a download staged there) takes the folder's own lock.
constexpr const char *kLockName = ".lock";

int open_lock_in(int at, const std::string &name, int extra) {
    int d;
    do {
        d = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (d < 0 && errno == EINTR);
    if (d < 0) return -1;
    Fd dir(d);
    int fd;
    do {
        fd = ::openat(d, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

WorkDir::WorkDir(const Dir &parent, const std::string &name) : parent_(own_parent(parent)), name_(name) {
    path_ = parent_.shown_of(name_);
    DirLock shared(parent_.fd(), /*exclusive=*/false);
    if (::mkdirat(parent_.fd(), name_.c_str(), 0700) != 0) throw IoError(errno, path_);
    int fd = open_lock_in(parent_.fd(), name_, O_EXCL);
    if (fd < 0) {
        int e = errno;
        ::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR);
        throw IoError(e, path_);
    }
    lock_ = Fd(fd);
    flock_retry(fd, LOCK_EX);
}

WorkDir::~WorkDir() {
    if (!lock_) return;
    try {
        remove();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        // what cannot be removed now goes with the next sweep, once our lock is gone
    }
}

void WorkDir::remove() {
    if (!lock_) return;
    Fd held = std::move(lock_);  // the lock goes when this returns or throws
    // Held shared, so no sweep meets the folder half removed, its lock file gone.
    DirLock shared(parent_.fd(), /*exclusive=*/false);
    parent_.remove_tree(name_);
}

void WorkDir::release() { lock_ = Fd(); }

std::vector<WorkDir> WorkDir::claim_dead(const Dir &parent, const std::string &prefix) {
    std::vector<WorkDir> out;
    Dir own = own_parent(parent);
    DirLock exclusive(own.fd(), /*exclusive=*/true);
    const std::vector<std::string> names = own.names_starting(prefix);
    for (const auto &n : names) {
        // A folder without its lock file was cut short while being made: it has no maker either.
        int fd = open_lock_in(own.fd(), n, 0);
        if (fd < 0) continue;  // gone meanwhile, or no folder
        Fd f(fd);
        if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) continue;  // its maker still runs (or no locks here)
        WorkDir w;
        w.parent_ = own_parent(own);
        w.lock_ = std::move(f);
        w.name_ = n;
        w.path_ = own.shown_of(n);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace korvane::core::bytes
