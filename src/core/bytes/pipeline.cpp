#include "bytes/pipeline.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"
#include "bytes/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::core::bytes {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

// Hands `in` to `f` block by block.
template <class F>
void each_block(int in, const std::string &shown, F &&f) {
    std::vector<std::uint8_t> buf(kBlock);
    for (;;) {
        std::size_t n = read_full(in, buf.data(), buf.size(), shown);
        if (n == 0) break;
        f(buf.data(), n);
    }
}

std::optional<Scrambler> scrambler_for(const Codec &codec) {
    std::optional<Scrambler> s;
    if (codec.scramble) s.emplace(codec.key, codec.chunk);
    return s;
}

// The source's status; a directory, or the target itself, is refused.
struct stat check_source(int in, const std::string &in_shown, const Target &out) {
    struct stat st = fstat_checked(in, in_shown);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR, in_shown);
    struct stat dst {};
    if (::fstatat(out.dir, out.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && dst.st_dev == st.st_dev &&
        dst.st_ino == st.st_ino) {
        throw DataError("'" + in_shown + "' and '" + out.shown + "' are the same file");
    }
    return st;
}

// Plain copies carry the source's times (and its mode when the target asks for it).
void finish_copy(const TempFile &tmp, const struct stat &st, const Target &out, const Codec &codec) {
    if (codec.gzip || codec.scramble) return;
    if (out.copy_mode) {
        copy_stat(tmp.fd(), st, tmp.path());
    } else {
        copy_times(tmp.fd(), st, tmp.path());
    }
}

}  // namespace

std::string encode(int in, const std::string &in_shown, const Sink &out, const Codec &codec) {
    std::optional<Scrambler> scr = scrambler_for(codec);
    Sha256 hash;
    Sink emit = [&](std::uint8_t *p, std::size_t n) {
        if (scr) scr->apply(p, n);
        hash.update(p, n);
        out(p, n);
    };
    std::unique_ptr<GzipWriter> gz;
    if (codec.gzip) gz = std::make_unique<GzipWriter>(emit, 9);
    each_block(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        if (gz) {
            gz->write(p, n);
        } else {
            emit(p, n);
        }
    });
    if (gz) gz->finish();
    return hash.hexdigest();
}

std::string decode(int in, const std::string &in_shown, const Sink &out, const Codec &codec) {
    std::optional<Scrambler> scr = scrambler_for(codec);
    Sha256 hash;
    std::unique_ptr<GunzipReader> gz;
    if (codec.gzip) gz = std::make_unique<GunzipReader>(out);
    each_block(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        hash.update(p, n);
        if (scr) scr->apply(p, n);
        if (gz) {
            gz->feed(p, n);
        } else {
            out(p, n);
        }
    });
    if (gz) gz->finish();
    return hash.hexdigest();
}

Staged store_staged(int in, const std::string &in_shown, const Target &out, const Codec &codec) {
    struct stat st = check_source(in, in_shown, out);
    Staged s;
    s.file = std::make_unique<TempFile>(out.dir, dir_of(out.shown), out.mode);
    TempFile &tmp = *s.file;
    const int fd = tmp.fd();
    s.digest = encode(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        write_all(fd, p, n, tmp.path());
    }, codec);
    finish_copy(tmp, st, out, codec);
    return s;
}

std::string store(int in, const std::string &in_shown, const Target &out, const Codec &codec) {
    Staged s = store_staged(in, in_shown, out, codec);
    s.commit(out.name);
    return s.digest;
}

std::string fetch(int in, const std::string &in_shown, const Target &out, const Codec &codec,
                  const std::string &expected_sha) {
    struct stat st = check_source(in, in_shown, out);
    TempFile tmp(out.dir, dir_of(out.shown), out.mode);  // beside the destination, in its directory
    const int fd = tmp.fd();
    std::string digest = decode(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        write_all(fd, p, n, tmp.path());
    }, codec);
    if (!expected_sha.empty() && digest != expected_sha) {
        throw ChecksumError("Checksum mismatch: stored file does not match its recorded checksum");
    }
    finish_copy(tmp, st, out, codec);
    tmp.commit(out.name);
    return digest;
}

}  // namespace korvane::core::bytes
