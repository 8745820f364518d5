/*
 * Reads a zip archive held in memory without trusting any of its sizes or offsets. find_directory
 * scans back from the last bytes for the end record, and switches to the zip64 record when a field
 * holds its all-ones sentinel. zip_list walks the central directory, checks each record against
 * its local header and returns entries with their data offsets. A caller passes each entry to
 * limit_refusal before allocating its buffer, then to zip_extract with the same bytes, which
 * copies or raw-inflates into exactly e.size bytes and compares the CRC-32; every malformed input
 * ends in DataError through bad.
 */
#include "bytes/ziparchive.hpp"

#include "bytes/fileio.hpp"

#include <zlib.h>

#include <algorithm>
#include <set>

namespace korvane::core::bytes {
namespace {

constexpr std::uint32_t kEnd = 0x06054b50, kEnd64 = 0x06064b50, kLocator64 = 0x07064b50;
constexpr std::uint32_t kCentral = 0x02014b50, kLocal = 0x04034b50;

[[noreturn]] void bad(const std::string &what) { throw DataError(what); }

// Little-endian read of `bytes` bytes (at most 8), built from the last byte down, so {0x34, 0x12}
// gives 0x1234; the caller must already know p + bytes is inside the buffer.
std::uint64_t le(const std::uint8_t *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// [off, off + len) lies inside n bytes.
bool inside(std::uint64_t off, std::uint64_t len, std::size_t n) { return off <= n && len <= n - off; }

struct Directory {
    std::uint64_t count = 0, size = 0, offset = 0, end = 0;  // end: where the directory must stop
};

Directory find_directory(const std::uint8_t *d, std::size_t n) {
    if (n < 22) bad("not a zip archive (too short)");
    // The end record is the last 22 bytes, or sits before a comment of at most 64 KiB.
    std::size_t lowest = n - 22 > 0xffff ? n - 22 - 0xffff : 0;
    // Scanning backward makes the last plausible record win, and a signature counts only when the
    // comment length it declares at +20 ends within the n bytes.
    std::size_t at = n - 22;
    for (;; --at) {
        if (le(d + at, 4) == kEnd && at + 22 + le(d + at + 20, 2) <= n) break;
        // Tested after the match so position lowest itself is tried; with n = 22 both are 0 and
        // only offset 0 is read.
        if (at == lowest) bad("not a zip archive (no end of central directory)");
    }
    const std::uint8_t *e = d + at;
    if (le(e + 4, 2) != 0 || le(e + 6, 2) != 0) bad("archives spanning several disks are not supported");
    Directory dir{le(e + 10, 2), le(e + 12, 4), le(e + 16, 4), at};
    if (dir.count == 0xffff || dir.size == 0xffffffff || dir.offset == 0xffffffff) {
        // The 20-byte zip64 locator sits directly before the end record, and its 8-byte field at
        // +8 gives the zip64 record's offset.
        if (at < 20 || le(d + at - 20, 4) != kLocator64) bad("zip64 end record locator missing");
        std::uint64_t rec = le(d + at - 20 + 8, 8);
        // The 56 bytes read from the zip64 record must lie before the locator; its offset becomes
        // end, so the directory must also stop before it, and with end <= n, offset + size cannot
        // wrap.
        if (!inside(rec, 56, at - 20) || le(d + rec, 4) != kEnd64) bad("zip64 end record damaged");
        dir = Directory{le(d + rec + 32, 8), le(d + rec + 40, 8), le(d + rec + 48, 8), rec};
    }
    if (!inside(dir.offset, dir.size, dir.end)) bad("central directory lies outside the archive");
    return dir;
}

// Sizes and offset given as 0xffffffff are in the zip64 extra field, in this order.
void read_zip64_extra(const std::uint8_t *extra, std::uint64_t len, std::uint64_t &size, std::uint64_t &stored,
                      std::uint64_t &offset) {
    // Only fields that held the sentinel are present in the zip64 block, so the flags decide its
    // layout: with size and offset both sentinel, size is at +0 and offset at +8.
    bool need_size = size == 0xffffffff, need_stored = stored == 0xffffffff, need_offset = offset == 0xffffffff;
    for (std::uint64_t i = 0; i + 4 <= len;) {
        std::uint64_t id = le(extra + i, 2), sz = le(extra + i + 2, 2);
        // A block whose length runs past len is refused rather than skipped; fewer than 4 trailing
        // bytes end the walk quietly, and only the first block with id 1 is read.
        if (i + 4 + sz > len) bad("extra field damaged");
        if (id == 1) {
            const std::uint8_t *p = extra + i + 4;
            std::uint64_t left = sz;
            auto take = [&](std::uint64_t &v) {
                if (left < 8) bad("zip64 extra field too short");
                v = le(p, 8);
                p += 8;
                left -= 8;
            };
            if (need_size) take(size);
            if (need_stored) take(stored);
            if (need_offset) take(offset);
            return;
        }
        i += 4 + sz;
    }
    if (need_size || need_stored || need_offset) bad("zip64 extra field missing");
}

std::string quoted(const std::string &name) {
    std::string out = "'";
    for (unsigned char c : name) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
    return out + "'";
}

}  // namespace

std::vector<ZipEntry> zip_list(const std::uint8_t *d, std::size_t n) {
    Directory dir = find_directory(d, n);
    // every record takes at least 46 bytes, which bounds the count by the bytes
    if (dir.count > dir.size / 46) bad("central directory holds fewer records than it claims");
    std::vector<ZipEntry> out;
    // The count check above keeps this reservation proportional to the directory's own bytes: a
    // size of 100 allows at most 2 records.
    out.reserve(dir.count);
    std::set<std::string> names;
    std::uint64_t at = dir.offset, stop = dir.offset + dir.size;
    for (std::uint64_t k = 0; k < dir.count; ++k) {
        if (!inside(at, 46, stop) || le(d + at, 4) != kCentral) bad("central directory record damaged");
        const std::uint8_t *c = d + at;
        std::uint64_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
        if (!inside(at + 46, name_len + extra_len + comment_len, stop)) bad("central directory record damaged");
        ZipEntry e;
        std::uint64_t flags = le(c + 8, 2), local = le(c + 42, 4);
        e.name.assign(reinterpret_cast<const char *>(c + 46), name_len);
        e.utf8 = flags & 0x800;
        e.method = std::uint16_t(le(c + 10, 2));
        e.crc = std::uint32_t(le(c + 16, 4));
        e.stored = le(c + 20, 4);
        e.size = le(c + 24, 4);
        read_zip64_extra(c + 46 + name_len, extra_len, e.size, e.stored, local);
        if (flags & 1) bad("entry " + quoted(e.name) + " is encrypted");
        if (e.method != 0 && e.method != 8) bad("entry " + quoted(e.name) + " uses an unsupported compression method");
        // zip_extract copies e.size bytes of a stored entry while the bounds checks use e.stored,
        // so the two must agree.
        if (e.method == 0 && e.stored != e.size) bad("stored entry " + quoted(e.name) + " has two sizes");
        if (!names.insert(e.name).second) bad("two entries are named " + quoted(e.name));
        // the local header must name the same entry; its extra field may differ
        if (!inside(local, 30, dir.offset) || le(d + local, 4) != kLocal) bad("local header of " + quoted(e.name) + " damaged");
        std::uint64_t lname = le(d + local + 26, 2), lextra = le(d + local + 28, 2);
        // The local extra length is taken as given, since it alone decides where the data starts:
        // a header at 0 with a 5-byte name and 4-byte extra puts the data at 39.
        if (lname != name_len || !inside(local + 30, lname + lextra, dir.offset) ||
            !std::equal(e.name.begin(), e.name.end(), d + local + 30))
            bad("local header of " + quoted(e.name) + " names another entry");
        e.data = local + 30 + lname + lextra;
        if (!inside(e.data, e.stored, dir.offset)) bad("entry " + quoted(e.name) + " lies outside the archive");
        out.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

std::string limit_refusal(const ZipEntry &e, std::uint64_t total_before, const InflateLimits &lim) {
    if (e.size > lim.max_total || total_before > lim.max_total - e.size)
        return "would inflate to " + std::to_string(total_before + e.size) + " bytes, past the limit of " +
               std::to_string(lim.max_total);
    std::uint64_t stored = std::max<std::uint64_t>(e.stored, 1);
    // The 128-bit product cannot overflow for any 64-bit operands. Example: 200 MiB inflated from
    // 1 MiB with max_ratio 100 exceeds 100 MiB and is refused as 200 times.
    if (e.size > kRatioFloor && static_cast<unsigned __int128>(e.size) > static_cast<unsigned __int128>(lim.max_ratio) * stored)
        return "would inflate " + std::to_string(e.size / stored) + " times its stored size, past the limit of " +
               std::to_string(lim.max_ratio);
    return {};
}

void zip_extract(const std::uint8_t *d, std::size_t n, const ZipEntry &e, std::uint8_t *out) {
    if (!inside(e.data, e.stored, n)) bad("entry " + quoted(e.name) + " lies outside the archive");
    const std::uint8_t *src = d + e.data;
    if (e.method == 0) {
        std::copy(src, src + e.size, out);
    } else {
        z_stream z{};
        // Negative window bits select a raw deflate stream, with no zlib header or trailer.
        if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("zlib inflateInit2 failed");
        std::uint64_t in_left = e.stored, out_left = e.size;
        std::uint8_t spare[1];  // one byte past the end shows a stream longer than declared
        bool in_spare = false, ended = false;
        z.next_in = const_cast<std::uint8_t *>(src);
        z.next_out = out;
        for (;;) {
            if (z.avail_in == 0 && in_left > 0) {
                z.avail_in = uInt(std::min<std::uint64_t>(in_left, 1u << 30));
                in_left -= z.avail_in;
            }
            if (z.avail_out == 0) {
                if (out_left > 0) {
                    z.avail_out = uInt(std::min<std::uint64_t>(out_left, 1u << 30));
                    out_left -= z.avail_out;
                } else if (!in_spare) {
                    z.next_out = spare;
                    z.avail_out = 1;
                    in_spare = true;
                } else {
                    break;
                }
            }
            int ret = inflate(&z, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                ended = true;
                break;
            }
            // Without this break a truncated stream would return Z_BUF_ERROR forever with nothing
            // left to feed.
            if (ret == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) break;  // the input ran out
            if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        }
        bool over = in_spare && z.avail_out == 0;
        // Short when declared output was never handed over or the last piece went unfilled; an
        // unused spare byte is not short.
        bool short_ = out_left > 0 || (!in_spare && z.avail_out > 0);
        inflateEnd(&z);
        if (over) bad("entry " + quoted(e.name) + " inflates past its declared size");
        if (!ended || short_) bad("entry " + quoted(e.name) + " is damaged (it does not inflate to its declared size)");
    }
    std::uint64_t crc = crc32(0, nullptr, 0);
    for (std::uint64_t off = 0; off < e.size;) {
        uInt take = uInt(std::min<std::uint64_t>(e.size - off, 1u << 30));
        crc = crc32(crc, out + off, take);
        off += take;
    }
    if (crc != e.crc) bad("entry " + quoted(e.name) + " does not match its CRC-32");
}

}  // namespace korvane::core::bytes
