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
    void close_checked(const std::string &path);  // close and report a failed flush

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

// A new, uniquely named file in `dir` (O_EXCL, mode 0666 less the umask): the staging file
// that is renamed over the destination once it is complete.
class TempFile {
public:
    explicit TempFile(const std::string &dir);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();  // removes the file unless committed
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // Close, then rename onto `dest` (atomic within one file system).
    void commit(const std::string &dest);

private:
    Fd fd_;
    std::string path_;
    bool done_ = false;
};

std::string dir_of(const std::string &path);
std::string base_name(const std::string &path);

// Permission bits and access/modification times of `st` onto an open file.
void copy_stat(int fd, const struct stat &st, const std::string &path);

}  // namespace korvane::core::bytes
