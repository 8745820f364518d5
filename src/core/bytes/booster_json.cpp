/*
 * Translates UBJSON bytes into compact JSON text in one recursive pass. A Ubjson object keeps a
 * read cursor over the input and appends to an output string capped at max_out bytes. run demands
 * that the bytes open with an object and that this object uses them all up. value and container
 * recurse through nested objects and arrays with a depth count, and scalar writes each leaf in its
 * JSON form. Every malformation, overlong length, excessive depth or output overflow throws
 * DataError naming the byte offset reached.
 */
#include "bytes/booster_json.hpp"

#include "bytes/fileio.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvane::core::bytes {
namespace {

// ---- UBJSON ---------------------------------------------------------------

class Ubjson {
public:
    Ubjson(const std::uint8_t *p, std::size_t n, std::size_t max_out) : p_(p), n_(n), max_(max_out) {}

    std::string run() {
        if (peek() != '{') fail("the model is not an object");
        value(next(), 0);
        if (i_ != n_) fail("bytes after the model");
        return std::move(out_);
    }

private:
    [[noreturn]] void fail(const std::string &why) const {
        throw DataError("booster UBJSON damaged at byte " + std::to_string(i_) + ": " + why);
    }
    // Answers 0 at the end of input, which matches no marker, so callers then fail in their own
    // checks or in next().
    std::uint8_t peek() const { return i_ < n_ ? p_[i_] : 0; }
    std::uint8_t next() {
        if (i_ >= n_) fail("unexpected end");
        return p_[i_++];
    }
    const std::uint8_t *take(std::size_t k) {
        // Written as n_ - i_ < k so that a huge k cannot wrap i_ + k; i_ never exceeds n_.
        if (n_ - i_ < k) fail("unexpected end");
        const std::uint8_t *at = p_ + i_;
        i_ += k;
        return at;
    }
    std::uint64_t big_endian(std::size_t k) {
        const std::uint8_t *b = take(k);
        std::uint64_t v = 0;
        for (std::size_t j = 0; j < k; ++j) v = (v << 8) | b[j];
        return v;
    }
    void emit(const char *s, std::size_t k) {
        // The same wrap-free test against the cap, so out_ never grows past max_.
        if (max_ - out_.size() < k) fail("the model's text would pass " + std::to_string(max_) + " bytes");
        out_.append(s, k);
    }
    void emit(const std::string &s) { emit(s.data(), s.size()); }
    void emit(char c) { emit(&c, 1); }

    // Byte width of each fixed-size marker allowed as a typed container's type; any other marker
    // answers 0, which container refuses.
    static std::size_t width(std::uint8_t m) {
        switch (m) {
        case 'i': case 'U': case 'C': return 1;
        case 'I': return 2;
        case 'l': case 'd': return 4;
        case 'L': case 'D': return 8;
        default: return 0;
        }
    }
    // Big-endian integers, sign-extended by the cast: byte 0xff under 'i' gives -1, while under
    // 'U' it gives 255.
    std::int64_t integer(std::uint8_t m) {
        switch (m) {
        case 'i': return std::int8_t(big_endian(1));
        case 'U': return std::uint8_t(big_endian(1));
        case 'I': return std::int16_t(big_endian(2));
        case 'l': return std::int32_t(big_endian(4));
        case 'L': return std::int64_t(big_endian(8));
        default: fail("expected an integer marker");
        }
    }
    // A length or count: an integer of any width, not negative, and no more
    // than the bytes left allow.
    std::size_t length(std::size_t each) {
        std::int64_t v = integer(next());
        if (v < 0) fail("negative length");
        std::uint64_t u = std::uint64_t(v);
        // A count of items that are each at least `each` bytes long must fit in what is left: with
        // 10 bytes left and each at 3, more than 3 items is refused at once.
        if (each > 0 && u > (n_ - i_) / each) fail("length past the end of the bytes");
        return std::size_t(u);
    }
    void text(const std::uint8_t *s, std::size_t k) {
        static const char hex[] = "0123456789abcdef";
        emit('"');
        for (std::size_t j = 0; j < k; ++j) {
            std::uint8_t c = s[j];
            if (c == '"' || c == '\\') {
                char esc[2] = {'\\', char(c)};
                emit(esc, 2);
            } else if (c < 0x20) {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                emit(esc, 6);
            } else {
                emit(char(c));
            }
        }
        emit('"');
    }
    void real(double v, int precision) {
        if (std::isnan(v)) return emit("NaN", 3);
        if (std::isinf(v)) return v > 0 ? emit("Infinity", 8) : emit("-Infinity", 9);
        char buf[40];
        // Precision 9 for floats and 17 for doubles prints enough digits to read the same value
        // back. A result with neither a point nor an exponent gets ".0", so 1.0 prints as "1.0"
        // while 1e20 stays "1e+20".
        int k = std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        std::string s(buf, std::size_t(k));
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        emit(s);
    }
    void scalar(std::uint8_t m) {
        switch (m) {
        case 'Z': return emit("null", 4);
        case 'T': return emit("true", 4);
        case 'F': return emit("false", 5);
        case 'i': case 'U': case 'I': case 'l': case 'L': return emit(std::to_string(integer(m)));
        case 'd': {
            std::uint32_t bits = std::uint32_t(big_endian(4));
            float f;
            // memcpy reinterprets the assembled bits as a float without breaking aliasing rules.
            std::memcpy(&f, &bits, 4);
            return real(f, 9);
        }
        case 'D': {
            std::uint64_t bits = big_endian(8);
            double d;
            std::memcpy(&d, &bits, 8);
            return real(d, 17);
        }
        case 'C': return text(take(1), 1);
        case 'S': {
            std::size_t k = length(1);
            return text(take(k), k);
        }
        default: fail("unknown marker " + std::to_string(int(m)));
        }
    }
    void value(std::uint8_t m, int depth) {
        if (m == '[' || m == '{') return container(m == '{', depth + 1);
        scalar(m);
    }
    void container(bool object, int depth) {
        if (depth > kBoosterMaxDepth) fail("nested too deeply");
        std::uint8_t type = 0;
        bool counted = false;
        std::size_t count = 0;
        // Typed form "$", type, "#", count: the type must be a fixed-width marker and a count must
        // follow. A count may also come alone, after "#".
        if (peek() == '$') {
            ++i_;
            type = next();
            if (width(type) == 0) fail("typed containers hold numbers only");
            if (next() != '#') fail("a typed container needs a count");
        }
        if (type != 0 || peek() == '#') {
            if (type == 0) ++i_;
            counted = true;
            // each item takes at least one byte, or its width when typed (a key at least two)
            count = length(type != 0 ? width(type) + (object ? 2 : 0) : (object ? 3 : 1));
        }
        emit(object ? '{' : '[');
        // Counted containers end after count items and have no closing marker; uncounted ones end
        // at their closing bracket, with 'N' no-ops skipped before each item.
        for (std::size_t k = 0;; ++k) {
            if (counted) {
                if (k == count) break;
            } else {
                while (peek() == 'N') ++i_;  // no-op markers between items
                if (peek() == (object ? '}' : ']')) {
                    ++i_;
                    break;
                }
            }
            if (k > 0) emit(',');
            if (object) {
                std::size_t klen = length(1);
                text(take(klen), klen);
                emit(':');
            }
            // In a typed container the items carry no marker of their own, so the container's type
            // stands in for it.
            std::uint8_t m = type != 0 ? type : next();
            value(m, depth);
        }
        emit(object ? '}' : ']');
    }

    const std::uint8_t *p_;
    std::size_t n_, i_ = 0, max_;
    std::string out_;
};

}  // namespace

std::string ubjson_to_json(const std::uint8_t *data, std::size_t n, std::size_t max_out) {
    return Ubjson(data, n, max_out).run();
}

}  // namespace korvane::core::bytes
