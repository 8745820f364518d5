#include "sql/copy_text.hpp"

#include <charconv>
#include <cmath>

namespace korvane::core::sql {

void append_copy_text(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

void append_copy_double(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip form
    out.append(buf, res.ptr);
}

}  // namespace korvane::core::sql
