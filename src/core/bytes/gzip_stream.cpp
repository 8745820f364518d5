#include "bytes/gzip_stream.hpp"

#include "bytes/fileio.hpp"

#include <string>

namespace korvane::core::bytes {

namespace {
std::string zerr(const z_stream &z, int ret) {
    return "Error " + std::to_string(ret) + " while decompressing data: " + (z.msg ? z.msg : "invalid data");
}

// The bytes in Python's repr form, as Python's gzip module quotes them.
std::string bytes_repr(const std::uint8_t *p, int n) {
    static const char hex[] = "0123456789abcdef";
    bool sq = false, dq = false;
    for (int i = 0; i < n; ++i) {
        sq = sq || p[i] == '\'';
        dq = dq || p[i] == '"';
    }
    const char quote = sq && !dq ? '"' : '\'';
    std::string s = std::string("b") + quote;
    for (int i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        if (c == '\\' || c == quote) {
            s += '\\';
            s += char(c);
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else {
            s += char(c);
        }
    }
    return s + quote;
}

[[noreturn]] void not_gzip(const std::uint8_t *magic, int n) {
    throw DataError("Not a gzipped file (" + bytes_repr(magic, n) + ")");
}
}  // namespace

GzipWriter::GzipWriter(Sink sink, int level) : sink_(std::move(sink)) {
    // windowBits 15 + 16: gzip wrapper; memLevel 8 as Python's gzip module uses.
    if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib deflateInit2 failed");
    }
}

GzipWriter::~GzipWriter() { deflateEnd(&z_); }

void GzipWriter::pump(int flush) {
    do {
        z_.next_out = out_;
        z_.avail_out = sizeof out_;
        int ret = deflate(&z_, flush);
        if (ret == Z_STREAM_ERROR) throw std::runtime_error("zlib deflate failed");
        std::size_t produced = sizeof out_ - z_.avail_out;
        if (produced > 0) sink_(out_, produced);
        if (flush == Z_FINISH && ret == Z_STREAM_END) return;
    } while (z_.avail_out == 0 || (flush == Z_FINISH));
}

void GzipWriter::write(const std::uint8_t *data, std::size_t n) {
    while (n > 0) {
        uInt take = n > (1u << 30) ? (1u << 30) : uInt(n);
        z_.next_in = const_cast<std::uint8_t *>(data);
        z_.avail_in = take;
        while (z_.avail_in > 0) pump(Z_NO_FLUSH);
        data += take;
        n -= take;
    }
}

void GzipWriter::finish() {
    if (done_) return;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    pump(Z_FINISH);
    done_ = true;
}

GunzipReader::GunzipReader(Sink sink) : sink_(std::move(sink)) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::runtime_error("zlib inflateInit2 failed");
}

GunzipReader::~GunzipReader() { inflateEnd(&z_); }

void GunzipReader::feed(const std::uint8_t *data, std::size_t n) {
    while (n > 0) {
        if (!in_member_) {
            // Zero padding may follow a member, as Python's gzip module allows; before the
            // first member it is no gzip data at all (an all-zero file must not read as empty).
            while (n > 0 && members_ > 0 && magic_have_ == 0 && *data == 0) {
                ++data;
                --n;
            }
            if (n == 0) return;
            while (n > 0 && magic_have_ < 2) {
                magic_[magic_have_++] = *data++;
                --n;
            }
            if (magic_have_ < 2) return;
            if (magic_[0] != 0x1f || magic_[1] != 0x8b) not_gzip(magic_, 2);
            in_member_ = true;
            magic_have_ = 0;
            z_.next_in = magic_;
            z_.avail_in = 2;
            std::size_t produced;  // none: two header bytes
            int ret = inflate_some(produced);
            if (ret != Z_OK && ret != Z_BUF_ERROR) throw DataError(zerr(z_, ret));
            continue;
        }
        uInt take = n > (1u << 30) ? (1u << 30) : uInt(n);
        z_.next_in = const_cast<std::uint8_t *>(data);
        z_.avail_in = take;
        while (z_.avail_in > 0 && in_member_) {
            std::size_t produced;
            int ret = inflate_some(produced);
            if (ret == Z_STREAM_END || (ret == Z_BUF_ERROR && produced == 0)) break;
            if (ret != Z_OK && ret != Z_BUF_ERROR) throw DataError(zerr(z_, ret));
        }
        // Drain output that still waits inside zlib for this input.
        while (in_member_) {
            std::size_t produced;
            int ret = inflate_some(produced);
            if (ret == Z_STREAM_END || ret == Z_BUF_ERROR || produced == 0) break;
            if (ret != Z_OK) throw DataError(zerr(z_, ret));
        }
        std::size_t used = take - z_.avail_in;
        data += used;
        n -= used;
    }
}

// One inflate call into out_: what it produced goes to the sink, and at the
// member's end the stream is reset for a following member.
int GunzipReader::inflate_some(std::size_t &produced) {
    z_.next_out = out_;
    z_.avail_out = sizeof out_;
    int ret = inflate(&z_, Z_NO_FLUSH);
    produced = sizeof out_ - z_.avail_out;
    if (produced > 0) sink_(out_, produced);
    if (ret == Z_STREAM_END) {
        in_member_ = false;
        ++members_;
        inflateReset(&z_);
    }
    return ret;
}

void GunzipReader::finish() {
    if (in_member_) throw DataError("Compressed file ended before the end-of-stream marker was reached");
    if (magic_have_ == 1) not_gzip(magic_, 1);
    // An emptied stored file holds no member: reading it as empty data would hand
    // out an empty "model" in place of the one that was stored.
    if (members_ == 0) not_gzip(magic_, 0);
}

}  // namespace korvane::core::bytes
