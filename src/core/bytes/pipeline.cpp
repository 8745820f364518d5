#include "bytes/pipeline.hpp"

#include "bytes/fileio.hpp"
#include "bytes/gzip_stream.hpp"
#include "bytes/scramble.hpp"
#include "bytes/sha256.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::core::bytes {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

struct stat open_source(Fd &fd, const std::string &src, const std::string &dest) {
    fd = open_read(src);
    struct stat st = fstat_checked(fd.get(), src);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR, src);
    struct stat dst {};
    if (::stat(dest.c_str(), &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
        throw DataError("'" + src + "' and '" + dest + "' are the same file");
    }
    return st;
}

}  // namespace

std::string store(const std::string &src, const std::string &dest, const Codec &codec) {
    Fd in;
    struct stat st = open_source(in, src, dest);
    TempFile tmp(dir_of(dest));
    Sha256 hash;
    std::optional<Scrambler> scr;
    if (codec.scramble) scr.emplace(codec.key, codec.chunk);
    const int out = tmp.fd();
    const std::string &tpath = tmp.path();
    Sink emit = [&](std::uint8_t *p, std::size_t n) {
        if (scr) scr->apply(p, n);
        hash.update(p, n);
        write_all(out, p, n, tpath);
    };
    std::vector<std::uint8_t> buf(kBlock);
    std::unique_ptr<GzipWriter> gz;
    if (codec.gzip) gz = std::make_unique<GzipWriter>(emit, 9);
    for (;;) {
        std::size_t n = read_full(in.get(), buf.data(), buf.size(), src);
        if (n == 0) break;
        if (gz) {
            gz->write(buf.data(), n);
        } else {
            emit(buf.data(), n);
        }
    }
    if (gz) gz->finish();
    if (!codec.gzip && !codec.scramble) copy_stat(out, st, tpath);
    tmp.commit(dest);
    return hash.hexdigest();
}

std::string fetch(const std::string &src, const std::string &dest, const Codec &codec,
                  const std::string &expected_sha) {
    Fd in;
    struct stat st = open_source(in, src, dest);
    TempFile tmp(dir_of(dest));
    Sha256 hash;
    std::optional<Scrambler> scr;
    if (codec.scramble) scr.emplace(codec.key, codec.chunk);
    const int out = tmp.fd();
    const std::string &tpath = tmp.path();
    Sink write_out = [&](std::uint8_t *p, std::size_t n) { write_all(out, p, n, tpath); };
    std::unique_ptr<GunzipReader> gz;
    if (codec.gzip) gz = std::make_unique<GunzipReader>(write_out);
    std::vector<std::uint8_t> buf(kBlock);
    for (;;) {
        std::size_t n = read_full(in.get(), buf.data(), buf.size(), src);
        if (n == 0) break;
        hash.update(buf.data(), n);
        if (scr) scr->apply(buf.data(), n);
        if (gz) {
            gz->feed(buf.data(), n);
        } else {
            write_out(buf.data(), n);
        }
    }
    if (gz) gz->finish();
    std::string digest = hash.hexdigest();
    if (!expected_sha.empty() && digest != expected_sha) {
        throw ChecksumError("Checksum mismatch: stored file does not match its recorded checksum");
    }
    if (!codec.gzip && !codec.scramble) copy_stat(out, st, tpath);
    tmp.commit(dest);
    return digest;
}

}  // namespace korvane::core::bytes
