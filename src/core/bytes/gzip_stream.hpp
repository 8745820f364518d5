// Streaming gzip (RFC 1952) through zlib, in fixed-size blocks.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvane::core::bytes {

using Sink = std::function<void(std::uint8_t *data, std::size_t n)>;  // may modify the bytes

class GzipWriter {
public:
    explicit GzipWriter(Sink sink, int level = 9);
    ~GzipWriter();
    GzipWriter(const GzipWriter &) = delete;
    GzipWriter &operator=(const GzipWriter &) = delete;
    void write(const std::uint8_t *data, std::size_t n);
    void finish();

private:
    void pump(int flush);
    z_stream z_{};
    Sink sink_;
    std::uint8_t out_[1 << 18];
    bool done_ = false;
};

// Reads one or more gzip members (zero padding between or after members is
// skipped, as Python's gzip module does).  Input that does not start with a
// gzip member, empty input included, throws DataError ("Not a gzipped file
// (...)"), as does corrupt or truncated data.
class GunzipReader {
public:
    explicit GunzipReader(Sink sink);
    ~GunzipReader();
    GunzipReader(const GunzipReader &) = delete;
    GunzipReader &operator=(const GunzipReader &) = delete;
    void feed(const std::uint8_t *data, std::size_t n);
    void finish();  // throws when the input ended inside a member

private:
    int inflate_some(std::size_t &produced);

    z_stream z_{};
    Sink sink_;
    std::uint8_t out_[1 << 18];
    bool in_member_ = false;
    std::size_t members_ = 0;  // members read to their end
    std::uint8_t magic_[2];
    int magic_have_ = 0;
};

}  // namespace korvane::core::bytes
