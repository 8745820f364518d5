// Splitting a PostgreSQL script into statements.  Quoting is honoured the way
// the server reads it: '...' (with '' doubling), E'...' (backslash escapes),
// "identifiers", $tag$ bodies $tag$; -- and /* */ comments (nested, as the
// server nests them) are dropped outside quotes.  A statement ends at a ';'
// outside quotes and outside parentheses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::core::sql {

// Statements in script order, each stripped of surrounding ASCII whitespace;
// a statement that ended at ';' keeps it, the last one may have none.
std::vector<std::string> split_statements(std::string_view script);

}  // namespace korvane::core::sql
