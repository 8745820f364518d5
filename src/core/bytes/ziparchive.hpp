// Zip archives held in memory, read with bounds: the central directory is
// listed without inflating anything, sizes are judged against the caller's
// limits before any buffer exists, and an entry is inflated into a buffer of
// exactly its declared size, so a stream that would inflate past it is an
// error instead of an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::core::bytes {

struct ZipEntry {
    std::string name;          // the name's raw bytes
    bool utf8 = false;         // flag bit 11: the name is UTF-8 (else cp437)
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint64_t stored = 0;  // compressed size
    std::uint64_t size = 0;    // inflated size
    std::uint64_t data = 0;    // offset of the entry's bytes in the archive
};

// The central directory's entries, in order, each checked against its local
// header.  Throws DataError for anything that is not a plain, well-formed
// archive: no end record, sizes or offsets outside the bytes, encrypted
// entries, methods other than stored and deflated, repeated names.
std::vector<ZipEntry> zip_list(const std::uint8_t *data, std::size_t n);

struct InflateLimits {
    std::uint64_t max_total = 0;  // inflated bytes of all entries together
    std::uint64_t max_ratio = 0;  // inflated / compressed, for entries above kRatioFloor
};
inline constexpr std::uint64_t kRatioFloor = 1u << 20;  // small entries cost little whatever their ratio

// Why reading `e` after `total_before` inflated bytes would pass the limits
// ("" when it would not).  The text names no entry; the caller does.
std::string limit_refusal(const ZipEntry &e, std::uint64_t total_before, const InflateLimits &lim);

// Inflates `e` into out[0, e.size).  Throws DataError when the bytes do not
// inflate to exactly e.size bytes or their CRC-32 differs from the directory's.
void zip_extract(const std::uint8_t *data, std::size_t n, const ZipEntry &e, std::uint8_t *out);

}  // namespace korvane::core::bytes
