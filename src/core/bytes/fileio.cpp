#include "bytes/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace korvane::core::bytes {

IoError::IoError(int c, std::string p) : std::runtime_error(std::strerror(c)), code(c), path(std::move(p)) {}

Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

void Fd::close_checked(const std::string &path) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError(errno, path);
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
        if (r >= 0) return std::size_t(r);
        if (errno != EINTR) throw IoError(errno, path);
    }
}

std::size_t read_full(int fd, void *buf, std::size_t n, const std::string &path) {
    std::size_t got = 0;
    auto *p = static_cast<char *>(buf);
    while (got < n) {
        std::size_t r = read_some(fd, p + got, n - got, path);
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
        p += w;
        n -= std::size_t(w);
    }
}

struct stat fstat_checked(int fd, const std::string &path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(errno, path);
    return st;
}

std::string dir_of(const std::string &path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string base_name(const std::string &path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

TempFile::TempFile(const std::string &dir) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = kStagingPrefix;
        std::uint64_t r = rng();
        for (int i = 0; i < 16; ++i) name += hex[(r >> (4 * i)) & 15];
        std::string p = (dir == "/" ? "" : dir) + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fd_ = Fd(fd);
            path_ = std::move(p);
            return;
        }
        if (errno != EEXIST && errno != EINTR) throw IoError(errno, dir);
    }
    throw IoError(EEXIST, dir);
}

TempFile::~TempFile() {
    if (!done_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::commit(const std::string &dest) {
    fd_.close_checked(path_);
    if (::rename(path_.c_str(), dest.c_str()) != 0) throw IoError(errno, dest);
    done_ = true;
}

void copy_stat(int fd, const struct stat &st, const std::string &path) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw IoError(errno, path);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, ts) != 0) throw IoError(errno, path);
}

}  // namespace korvane::core::bytes
