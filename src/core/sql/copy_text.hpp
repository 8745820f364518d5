// PostgreSQL's COPY text format: one row per line, columns split by tabs, \N
// for NULL, and backslash escapes for the characters that would end a column
// or a row.  Used to stream many rows in one COPY instead of one statement each.
#pragma once

#include <string>
#include <string_view>

namespace korvane::core::sql {

// `text` escaped for a COPY text column (backslash, tab, newline, carriage return).
void append_copy_text(std::string &out, std::string_view text);

// A double in the shortest form that reads back to the same value; NaN and the
// infinities in the words the server reads.
void append_copy_double(std::string &out, double value);

inline void append_copy_null(std::string &out) { out += "\\N"; }

}  // namespace korvane::core::sql
