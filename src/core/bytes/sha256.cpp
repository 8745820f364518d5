/*
 * Computes SHA-256 in streaming form: update() buffers partial 64-byte blocks in buf_ and hands
 * whole blocks to compress, and digest() appends the padding and bit length through update() and
 * reads h_ out big-endian. compress is chosen once at static initialisation: the SHA-extension
 * routine when the CPU reports it, else the portable loop. Both take the eight state words and a
 * count of consecutive blocks. sha256_fd reads a descriptor to end of file through read_some and
 * feeds each piece to update().
 */
#include "bytes/sha256.hpp"

#include "bytes/fileio.hpp"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Set only on x86 targets; it gates the intrinsic routine and the CPU check, so other targets
// compile just the portable loop.
#define KORVANE_SHA_X86 1
#endif

namespace korvane::core::bytes {

namespace {

alignas(16) const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n only between 1 and 31, so neither shift reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Processes `blocks` consecutive 64-byte blocks and updates s in place; each block's sixteen words
// are read big-endian and expanded to 64 before the rounds.
void compress_portable(std::uint32_t *s, const std::uint8_t *p, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, p += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
                   (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
    }
}

#ifdef KORVANE_SHA_X86
// Same contract as compress_portable; the state is reshuffled into the register layout the SHA
// instructions use before the loop and back after it, so callers see the same word order in s.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(std::uint32_t *s, const std::uint8_t *p,
                                                                 std::size_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&s[0]));
    __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&s[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);        // EFGH
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);  // ABEF
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);       // CDGH
    for (; blocks > 0; --blocks, p += 64) {
        // The block's starting state, added back after its rounds as in the portable loop.
        const __m128i abef = st0, cdgh = st1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        }
#pragma GCC unroll 16
        // Each pass runs four rounds as two sha256rnds2 steps over one message vector plus its
        // constants; m is a rolling window of four vectors, and the msg1/msg2 steps inside the
        // index bounds build the next words only while later passes still need them.
        for (int i = 0; i < 16; ++i) {
            // _mm_load_si128 needs 16-byte alignment, which the alignas on K provides.
            __m128i msg = _mm_add_epi32(m[i & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(&K[4 * i])));
            st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
            if (i >= 3 && i <= 14) {
                __m128i t = _mm_alignr_epi8(m[i & 3], m[(i + 3) & 3], 4);
                m[(i + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) & 3], t), m[i & 3]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
            if (i >= 1 && i <= 12) m[(i + 3) & 3] = _mm_sha256msg1_epu32(m[(i + 3) & 3], m[i & 3]);
        }
        st0 = _mm_add_epi32(st0, abef);
        st1 = _mm_add_epi32(st1, cdgh);
    }
    tmp = _mm_shuffle_epi32(st0, 0x1B);       // FEBA
    st1 = _mm_shuffle_epi32(st1, 0xB1);       // DCHG
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);    // DCBA
    st1 = _mm_alignr_epi8(st1, tmp, 8);       // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&s[0]), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&s[4]), st1);
}

// Requires SSE4.1 and SSSE3 from leaf 1 as well as the leaf-7 SHA bit, since compress_shani is
// built for all three.
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool sse41 = (c & (1u << 19)) != 0, ssse3 = (c & (1u << 9)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse41 && ssse3 && (b & (1u << 29)) != 0;
}
#endif

using CompressFn = void (*)(std::uint32_t *, const std::uint8_t *, std::size_t);

CompressFn pick() {
#ifdef KORVANE_SHA_X86
    if (cpu_has_sha()) return compress_shani;
#endif
    return compress_portable;
}

// Chosen when the program's static objects are initialised; every Sha256 calls through this
// pointer.
const CompressFn compress = pick();

}  // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
    static const std::uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Restores the fixed starting state and clears the buffer and the length, so a finished object
    // can be reused.
    std::memcpy(h_, init, sizeof h_);
    buf_len_ = 0;
    total_ = 0;
}

void Sha256::update(const void *data, std::size_t n) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    // Counts bytes as given, before buffering, so digest() knows the message length.
    total_ += n;
    // A partly filled buffer is topped up first; if the input does not complete it, the bytes wait
    // for the next call.
    if (buf_len_ > 0) {
        std::size_t take = std::min(n, 64 - buf_len_);
        std::memcpy(buf_ + buf_len_, p, take);
        buf_len_ += take;
        p += take;
        n -= take;
        if (buf_len_ < 64) return;
        compress(h_, buf_, 1);
        buf_len_ = 0;
    }
    if (n >= 64) {
        // Whole blocks go straight from the caller's memory: n of 150 compresses 2 blocks and
        // leaves 22 bytes for buf_.
        compress(h_, p, n / 64);
        p += n & ~std::size_t(63);
        n &= 63;
    }
    if (n > 0) {
        std::memcpy(buf_, p, n);
        buf_len_ = n;
    }
}

std::array<std::uint8_t, 32> Sha256::digest() {
    // Taken before the update() below adds the padding to total_, so the length covers only the
    // message bytes.
    std::uint64_t bits = total_ * 8;
    std::uint8_t pad[72] = {0x80};
    // Padding ends the message on a 64-byte boundary that includes 8 length bytes: buf_len_ 55
    // needs 1 pad byte (the 0x80) for 64 in all, while buf_len_ 56 needs 64 for 128 and spills
    // into a second block, the most pad needs being 72.
    std::size_t padlen = (buf_len_ < 56) ? 56 - buf_len_ : 120 - buf_len_;
    // The bit length is stored big-endian after the zeros.
    for (int i = 0; i < 8; ++i) pad[padlen + i] = std::uint8_t(bits >> (56 - 8 * i));
    update(pad, padlen + 8);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(h_[i] >> 24);
        out[4 * i + 1] = std::uint8_t(h_[i] >> 16);
        out[4 * i + 2] = std::uint8_t(h_[i] >> 8);
        out[4 * i + 3] = std::uint8_t(h_[i]);
    }
    return out;
}

// Finishes the hash as digest() does, so the object needs reset() before further use.
std::string Sha256::hexdigest() {
    auto d = digest();
    return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte, high nibble first.
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

std::string sha256_file(const std::string &path, std::size_t block) {
    Fd fd = open_read(path);
    return sha256_fd(fd.get(), path, block);
}

std::string sha256_fd(int fd, const std::string &path, std::size_t block) {
    Sha256 h;
    // A block of 0 falls back to 4096 bytes so the buffer is never empty.
    std::vector<std::uint8_t> buf(block == 0 ? 4096 : block);
    for (;;) {
        std::size_t n = read_some(fd, buf.data(), buf.size(), path);
        // A read of 0 bytes is taken as end of file.
        if (n == 0) break;
        h.update(buf.data(), n);
    }
    return h.hexdigest();
}

}  // namespace korvane::core::bytes
