// Keyed scrambling: byte j of a stream is XORed with key byte
// ((j mod chunk) mod key_len); the key position restarts with every chunk of
// `chunk` bytes.  It is its own inverse.  The one transform of stored bytes,
// shared by the local and the object-storage provider.  It is not encryption:
// it protects neither secrecy nor integrity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvane::core::bytes {

constexpr std::size_t kNoChunk = std::numeric_limits<std::size_t>::max();

class Scrambler {
public:
    // key must be non-empty, chunk >= 1.  chunk = kNoChunk never restarts the
    // key.  span_hint bounds the prepared key pattern (longest useful run).
    Scrambler(const std::string &key, std::size_t chunk, std::size_t span_hint = std::size_t(1) << 16);
    // Scrambles `n` bytes in place, continuing the stream position.
    void apply(std::uint8_t *data, std::size_t n);
    void apply(const std::uint8_t *src, std::uint8_t *dst, std::size_t n);
    void restart() { pos_ = 0; }

private:
    std::size_t key_len_;
    std::size_t chunk_;
    std::size_t period_;             // a multiple of key_len_ (~64 KiB)
    std::vector<std::uint8_t> pat_;  // key repeated, period_ + key_len_ bytes
    std::size_t pos_ = 0;            // position inside the current chunk
};

// One call of the transform: positions count from 0 over `data`.
std::string xor_bytes(const std::string &data, const std::string &key);
void xor_bytes(const std::uint8_t *src, std::uint8_t *dst, std::size_t n, const std::uint8_t *key,
               std::size_t key_len);

}  // namespace korvane::core::bytes
