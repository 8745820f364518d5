// SHA-256 (FIPS 180-4), streaming.  Uses the x86 SHA extensions when the CPU
// has them (the same speed class as OpenSSL), a portable loop otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::core::bytes {

class Sha256 {
public:
    Sha256();
    void update(const void *data, std::size_t n);
    std::array<std::uint8_t, 32> digest();  // finishes; the object must be reset() before reuse
    std::string hexdigest();                 // 64 lower-case hex digits
    void reset();

private:
    std::uint32_t h_[8];
    std::uint8_t buf_[64];
    std::size_t buf_len_ = 0;
    std::uint64_t total_ = 0;
};

std::string to_hex(const std::uint8_t *p, std::size_t n);

// Digest of a whole file read in blocks of `block` bytes (4096 by default).
// Throws IoError (fileio.hpp) when the file cannot be opened or read.
std::string sha256_file(const std::string &path, std::size_t block = 4096);
// The same over an open file, read from its current offset to its end.
std::string sha256_fd(int fd, const std::string &shown, std::size_t block = 4096);

}  // namespace korvane::core::bytes
