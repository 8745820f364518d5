/*
 * Writes one gzip member on several threads. The header goes out first. The input is read in 1 MiB
 * blocks, and each block is deflated raw by its own std::async task, primed with the previous
 * block's last 32 KiB. The pieces are emitted in order while their CRCs are joined with
 * crc32_combine, and an 8-byte trailer closes the member. Without gzip, blocks pass straight
 * through emit, which scrambles when asked. The path forms write into a TempFile in dest's
 * directory and rename it into place only after the work completes.
 */
#include "bytes/parallel_gzip.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"
#include "common/openmp_env.hpp"

#include <zlib.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::core::bytes {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;
// Deflate's window: back-references reach at most this far, so a longer dictionary would gain
// nothing.
constexpr std::size_t kDict = 32768;

// One block's result: its compressed bytes plus the CRC and length of its uncompressed input, so
// drain_one can extend the whole stream's CRC without reading the input again.
struct Piece {
    std::vector<std::uint8_t> out;
    uLong crc = 0;
    std::size_t len = 0;
};

// Raw deflate of one block; all but the last end on a byte boundary (sync
// flush) without the final-block bit, so the pieces concatenate.
Piece deflate_block(std::vector<std::uint8_t> in, std::vector<std::uint8_t> dict, bool last) {
    Piece p;
    p.len = in.size();
    p.crc = crc32(0L, in.data(), uInt(in.size()));
    z_stream z{};
    // windowBits -15 gives raw deflate with no zlib or gzip wrapper, because encode_parallel
    // writes the gzip header and trailer itself.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib deflateInit2 failed");
    }
    if (!dict.empty()) deflateSetDictionary(&z, dict.data(), uInt(dict.size()));
    p.out.resize(deflateBound(&z, uLong(in.size())) + 16);
    z.next_in = in.data();
    z.avail_in = uInt(in.size());
    z.next_out = p.out.data();
    z.avail_out = uInt(p.out.size());
    int ret = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A non-last block succeeds only if all input was consumed and output room is left; avail_out
    // at zero could mean output was cut off, since the single call must hold everything.
    bool ok = last ? ret == Z_STREAM_END : (ret == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    p.out.resize(p.out.size() - z.avail_out);
    deflateEnd(&z);
    if (!ok) throw std::runtime_error("zlib deflate failed");
    return p;
}

void put_le32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

unsigned thread_count(unsigned asked) {
    if (asked > 0) return asked;
    // An explicit count is used as given; otherwise the pool size is clamped, e.g. 16 becomes 8
    // and 0 becomes 1.
    return std::clamp(own_pool_threads(), 1u, 8u);
}

}  // namespace

void encode_parallel(int in, const std::string &in_shown, const Sink &out, const Codec &codec, unsigned threads) {
    std::optional<Scrambler> scr;
    if (codec.scramble) scr.emplace(codec.key, codec.chunk);
    auto emit = [&](std::uint8_t *p, std::size_t n) {
        if (scr) scr->apply(p, n);
        out(p, n);
    };

    if (!codec.gzip) {
        std::vector<std::uint8_t> buf(kBlock);
        for (;;) {
            std::size_t n = read_full(in, buf.data(), buf.size(), in_shown);
            if (n == 0) break;
            emit(buf.data(), n);
        }
        return;
    }

    // Header: no name, no time stamp, "maximum compression", OS unknown.
    std::uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
    emit(header, sizeof header);
    // Blocks in flight: enough to keep every thread busy, few enough to bound memory.
    const std::size_t window = std::size_t(thread_count(threads)) + 2;
    std::deque<std::future<Piece>> pending;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t total = 0;
    // Pieces are taken in submission order, so the stream stays in order; get() rethrows a task's
    // failure.
    auto drain_one = [&] {
        Piece p = pending.front().get();
        pending.pop_front();
        crc = crc32_combine(crc, p.crc, z_off_t(p.len));
        total += p.len;
        if (!p.out.empty()) emit(p.out.data(), p.out.size());
    };
    std::vector<std::uint8_t> cur(kBlock), next(kBlock), dict;
    // One block is read ahead, because only an empty next read marks cur as last, and only the
    // last block may use Z_FINISH. Empty input yields one empty final block, which is still a
    // valid member.
    std::size_t n = read_full(in, cur.data(), kBlock, in_shown);
    cur.resize(n);
    try {
        for (;;) {
            std::size_t m = read_full(in, next.data(), kBlock, in_shown);
            next.resize(m);
            bool last = m == 0;
            std::vector<std::uint8_t> new_dict;
            if (!last) {
                std::size_t d = std::min(kDict, cur.size());
                new_dict.assign(cur.end() - std::ptrdiff_t(d), cur.end());
            }
            if (pending.size() >= window) drain_one();
            pending.push_back(std::async(std::launch::async, deflate_block, std::move(cur), std::move(dict), last));
            if (last) break;
            dict = std::move(new_dict);
            cur = std::move(next);
            // next was moved from, so it is sized again before the following read.
            next.resize(kBlock);
        }
        while (!pending.empty()) drain_one();
    } catch (...) {
        // Every started task finishes before the error leaves.
        for (auto &f : pending) {
            if (f.valid()) f.wait();
        }
        throw;
    }
    std::uint8_t trailer[8];
    put_le32(trailer, std::uint32_t(crc));
    // ISIZE holds the length modulo 2^32, e.g. 5 GiB is stored as 1 GiB.
    put_le32(trailer + 4, std::uint32_t(total & 0xffffffffu));
    emit(trailer, sizeof trailer);
}

namespace {

Fd open_dir(const std::string &path) {
    std::string dir = dir_of(path);
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError(errno, dir);
    return Fd(fd);
}

template <class F>
void through_staging(const std::string &src, const std::string &dest, F &&work) {
    Fd in = open_read(src);
    struct stat st = fstat_checked(in.get(), src);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR, src);
    Fd dir = open_dir(dest);
    TempFile tmp(dir.get(), dir_of(dest), 0666);  // named as a file of dest's directory
    const int fd = tmp.fd();
    work(in.get(), [&](std::uint8_t *p, std::size_t n) { write_all(fd, p, n, tmp.path()); });
    tmp.commit(base_name(dest));
}

}  // namespace

void encode_path(const std::string &src, const std::string &dest, const Codec &codec) {
    through_staging(src, dest, [&](int in, const Sink &out) { encode_parallel(in, src, out, codec); });
}

void decode_path(const std::string &src, const std::string &dest, const Codec &codec) {
    through_staging(src, dest, [&](int in, const Sink &out) { decode(in, src, out, codec); });
}

}  // namespace korvane::core::bytes
