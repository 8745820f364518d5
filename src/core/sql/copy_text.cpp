/*
 * Writes values as COPY text. Backslash, tab, newline and carriage return in text are escaped,
 * doubles take their shortest round-trip form or the NaN and Infinity spellings, and CopyText
 * joins a row's fields with tabs. Each field method first calls field(), which writes a tab only
 * when the row already has a field; end_row writes the newline and resets that flag, so a row is
 * its fields followed by end_row.
 */
#include "sql/copy_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvane::core::sql {

void append_copy_text(std::string &out, std::string_view text) {
    std::size_t from = 0;
    // Runs of plain characters are appended in one piece: "a\tb" is written as a, backslash-t, b.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *esc;
        switch (text[i]) {
            case '\\': esc = "\\\\"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            default: continue;
        }
        out.append(text.data() + from, i - from);
        out += esc;
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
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
    // The shortest form of a double needs at most 24 characters, so 32 always suffices.
    auto res = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip form
    out.append(buf, res.ptr);
}

void CopyText::field() {
    if (row_open_) buf_.push_back('\t');
    row_open_ = true;
}

void CopyText::null() {
    field();
    append_copy_null(buf_);
}

void CopyText::number(double v) {
    field();
    append_copy_double(buf_, v);
}

void CopyText::integer(std::int64_t v) {
    field();
    char tmp[24];
    // An int64 with its sign needs at most 20 characters.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf_.append(tmp, r.ptr);
}

void CopyText::text(std::string_view s) {
    field();
    append_copy_text(buf_, s);
}

void CopyText::plain(std::string_view s) {
    field();
    buf_.append(s);
}

void CopyText::date(int year, int month, int day) {
    field();
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02d", year, month, day);
    buf_.append(tmp, static_cast<std::size_t>(n));
}

void CopyText::timestamp(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    field();
    char tmp[48];
    // The fraction is written, as six digits, only when microsecond is nonzero.
    int n = microsecond != 0
                ? std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", year, month, day, hour, minute,
                                second, microsecond)
                : std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                                second);
    buf_.append(tmp, static_cast<std::size_t>(n));
}

void CopyText::end_row() {
    buf_.push_back('\n');
    row_open_ = false;
}

}  // namespace korvane::core::sql
