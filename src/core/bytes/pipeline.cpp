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

// What store and fetch share: the opened source, the staging file beside
// dest, the running digest and, when the codec asks for one, the scrambler.
struct Transfer {
    const std::string &src;
    Fd in;
    struct stat st;
    TempFile tmp;
    Sha256 hash;
    std::optional<Scrambler> scr;

    Transfer(const std::string &source, const std::string &dest, const Codec &codec)
        : src(source), st(open_source(in, source, dest)), tmp(dir_of(dest)) {
        if (codec.scramble) scr.emplace(codec.key, codec.chunk);
    }

    // Hands the source to `f` block by block.
    template <class F>
    void each_block(F &&f) {
        std::vector<std::uint8_t> buf(kBlock);
        for (;;) {
            std::size_t n = read_full(in.get(), buf.data(), buf.size(), src);
            if (n == 0) break;
            f(buf.data(), n);
        }
    }

    // The staging file takes dest's place; a plain copy keeps the source's mode and times.
    void commit(const Codec &codec, const std::string &dest) {
        if (!codec.gzip && !codec.scramble) copy_stat(tmp.fd(), st, tmp.path());
        tmp.commit(dest);
    }
};

}  // namespace

std::string store(const std::string &src, const std::string &dest, const Codec &codec) {
    Transfer t(src, dest, codec);
    const int out = t.tmp.fd();
    const std::string &tpath = t.tmp.path();
    Sink emit = [&](std::uint8_t *p, std::size_t n) {
        if (t.scr) t.scr->apply(p, n);
        t.hash.update(p, n);
        write_all(out, p, n, tpath);
    };
    std::unique_ptr<GzipWriter> gz;
    if (codec.gzip) gz = std::make_unique<GzipWriter>(emit, 9);
    t.each_block([&](std::uint8_t *p, std::size_t n) {
        if (gz) {
            gz->write(p, n);
        } else {
            emit(p, n);
        }
    });
    if (gz) gz->finish();
    t.commit(codec, dest);
    return t.hash.hexdigest();
}

std::string fetch(const std::string &src, const std::string &dest, const Codec &codec,
                  const std::string &expected_sha) {
    Transfer t(src, dest, codec);
    const int out = t.tmp.fd();
    const std::string &tpath = t.tmp.path();
    Sink write_out = [&](std::uint8_t *p, std::size_t n) { write_all(out, p, n, tpath); };
    std::unique_ptr<GunzipReader> gz;
    if (codec.gzip) gz = std::make_unique<GunzipReader>(write_out);
    t.each_block([&](std::uint8_t *p, std::size_t n) {
        t.hash.update(p, n);
        if (t.scr) t.scr->apply(p, n);
        if (gz) {
            gz->feed(p, n);
        } else {
            write_out(p, n);
        }
    });
    if (gz) gz->finish();
    std::string digest = t.hash.hexdigest();
    if (!expected_sha.empty() && digest != expected_sha) {
        throw ChecksumError("Checksum mismatch: stored file does not match its recorded checksum");
    }
    t.commit(codec, dest);
    return digest;
}

}  // namespace korvane::core::bytes
