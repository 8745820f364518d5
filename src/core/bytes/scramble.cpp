/*
 * Implements the keyed XOR with a prepared pattern. The constructor repeats the key into pat_ so
 * that any run inside one chunk can be XORed against one contiguous slice. apply() walks the input
 * chunk by chunk and carries pos_ across calls, so a stream split into arbitrary pieces scrambles
 * exactly as one call would. The free xor_bytes forms build a one-shot Scrambler with kNoChunk, so
 * positions count from the start of the data and never restart.
 */
#include "bytes/scramble.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvane::core::bytes {

namespace {

// Word-wise XOR; the compiler vectorises the 8-byte loop.
inline void xor_span(const std::uint8_t *src, std::uint8_t *dst, const std::uint8_t *pat, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, pat + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ pat[i];
}

}  // namespace

Scrambler::Scrambler(const std::string &key, std::size_t chunk, std::size_t span_hint)
    : key_len_(key.size()), chunk_(chunk) {
    if (key_len_ == 0) throw std::invalid_argument("empty key");
    if (chunk_ == 0) throw std::invalid_argument("chunk size must be positive");
    // With a key length of 3, a chunk of 8192 and the default hint, span is 8192, reps 2730 and
    // period_ 8190; the extra key_len_ bytes let a slice start at any phase below key_len_ and
    // still hold period_ bytes.
    std::size_t span = std::min({chunk_, span_hint, std::size_t(1) << 16});
    std::size_t reps = std::max<std::size_t>(1, span / key_len_);
    period_ = reps * key_len_;
    pat_.resize(period_ + key_len_);
    for (std::size_t i = 0; i < pat_.size(); ++i) pat_[i] = std::uint8_t(key[i % key_len_]);
}

void Scrambler::apply(std::uint8_t *data, std::size_t n) { apply(data, data, n); }

void Scrambler::apply(const std::uint8_t *src, std::uint8_t *dst, std::size_t n) {
    while (n > 0) {
        std::size_t span = std::min(n, chunk_ - pos_);  // bytes left in this chunk
        // The key offset of the run's first byte: pos_ 5 with a 3-byte key starts at key byte 2.
        std::size_t phase = pos_ % key_len_;
        std::size_t left = span;
        while (left > 0) {
            std::size_t m = std::min(left, period_);  // period_ is a multiple of key_len_: phase stays
            xor_span(src, dst, pat_.data() + phase, m);
            src += m;
            dst += m;
            left -= m;
        }
        n -= span;
        pos_ += span;
        // Reaching the chunk end restarts the key; with kNoChunk pos_ only grows.
        if (pos_ == chunk_) pos_ = 0;
    }
}

void xor_bytes(const std::uint8_t *src, std::uint8_t *dst, std::size_t n, const std::uint8_t *key,
               std::size_t key_len) {
    // An empty input returns at once, before the constructor's checks, so an empty key with no
    // data does not throw.
    if (n == 0) return;
    Scrambler s(std::string(reinterpret_cast<const char *>(key), key_len), kNoChunk, n);
    s.apply(src, dst, n);
}

std::string xor_bytes(const std::string &data, const std::string &key) {
    std::string out(data.size(), '\0');
    xor_bytes(reinterpret_cast<const std::uint8_t *>(data.data()), reinterpret_cast<std::uint8_t *>(out.data()),
              data.size(), reinterpret_cast<const std::uint8_t *>(key.data()), key.size());
    return out;
}

}  // namespace korvane::core::bytes
