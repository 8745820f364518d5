// PostgreSQL's COPY text format: one row per line, columns split by tabs, \N
// for NULL, and backslash escapes for the characters that would end a column
// or a row.  Used to stream many rows in one COPY instead of one statement each;
// each field reaches the column type's input function as a quoted literal would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::core::sql {

// `text` escaped for a COPY text column (backslash, tab, newline, carriage return).
void append_copy_text(std::string &out, std::string_view text);

// A double in the shortest form that reads back to the same value; NaN and the
// infinities in the words the server reads.
void append_copy_double(std::string &out, double value);

inline void append_copy_null(std::string &out) { out += "\\N"; }

// Rows built field by field, separators and row ends handled.
class CopyText {
public:
    struct Mark {
        std::size_t size;
        bool row_open;
    };

    void null();
    void number(double v);
    void integer(std::int64_t v);
    void text(std::string_view utf8);
    // Text the caller knows needs no escaping (digits, ISO dates, UUIDs).
    void plain(std::string_view ascii);
    // "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SS[.ffffff]", as Python's isoformat() writes them.
    void date(int year, int month, int day);
    void timestamp(int year, int month, int day, int hour, int minute, int second, int microsecond);
    void end_row();

    // A row can be abandoned half-written: mark() before it, rewind() to drop it.
    Mark mark() const { return {buf_.size(), row_open_}; }
    void rewind(Mark m) {
        buf_.resize(m.size);
        row_open_ = m.row_open;
    }
    const std::string &data() const { return buf_; }
    bool empty() const { return buf_.empty(); }

private:
    void field();
    std::string buf_;
    bool row_open_ = false;
};

}  // namespace korvane::core::sql
