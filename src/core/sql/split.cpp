#include "sql/split.hpp"

namespace korvane::core::sql {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters that may continue an identifier (bytes >= 0x80 are parts of
// non-ASCII letters, which the server also takes as identifier characters).
bool ident_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

bool tag_start(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

std::string strip(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Length of a dollar-quote opener ($$ or $tag$) at `i`, or 0.
size_t dollar_tag(std::string_view t, size_t i) {
    if (i > 0 && ident_char(t[i - 1])) return 0;  // part of an identifier such as a$b
    size_t j = i + 1;
    if (j < t.size() && t[j] == '$') return 2;
    if (j >= t.size() || !tag_start(t[j])) return 0;  // $1 is a parameter, not a quote
    while (j < t.size() && ident_char(t[j]) && t[j] != '$') ++j;
    return (j < t.size() && t[j] == '$') ? j - i + 1 : 0;
}

// End of the quoted text opened by `quote` at `i` (one past its closing quote,
// or the end of the text): a doubled quote stands for itself and, with
// `escapes` (an E'' string), a backslash escapes the next character.
size_t quoted_end(std::string_view t, size_t i, char quote, bool escapes) {
    size_t j = i + 1, n = t.size();
    while (j < n) {
        if (escapes && t[j] == '\\') {
            j += 2;
        } else if (t[j] == quote) {
            if (j + 1 < n && t[j + 1] == quote) j += 2;
            else break;
        } else {
            ++j;
        }
    }
    return j < n ? j + 1 : n;
}

}  // namespace

std::vector<std::string> split_statements(std::string_view t) {
    std::vector<std::string> out;
    std::string cur;
    long depth = 0;
    size_t i = 0, n = t.size();
    while (i < n) {
        char c = t[i];
        if (c == '-' && i + 1 < n && t[i + 1] == '-') {  // line comment: up to the line feed
            while (i < n && t[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && t[i + 1] == '*') {  // block comment, nested like the server's
            int level = 0;
            while (i < n) {
                if (t[i] == '/' && i + 1 < n && t[i + 1] == '*') {
                    ++level;
                    i += 2;
                } else if (t[i] == '*' && i + 1 < n && t[i + 1] == '/') {
                    i += 2;
                    if (--level == 0) break;
                } else {
                    ++i;
                }
            }
            cur += ' ';  // a comment separates tokens like whitespace
            continue;
        }
        if (c == '\'' || c == '"') {  // a string constant or a quoted identifier
            bool escapes = c == '\'' && i > 0 && (t[i - 1] == 'E' || t[i - 1] == 'e') &&
                           (i < 2 || !ident_char(t[i - 2]));
            size_t j = quoted_end(t, i, c, escapes);
            cur.append(t.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '$') {
            if (size_t len = dollar_tag(t, i)) {
                std::string_view tag = t.substr(i, len);
                size_t close = t.find(tag, i + len);
                size_t j = close == std::string_view::npos ? n : close + len;
                cur.append(t.substr(i, j - i));
                i = j;
                continue;
            }
        }
        cur += c;
        ++i;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ';' && depth == 0) {
            out.push_back(strip(cur));
            cur.clear();
        }
    }
    std::string last = strip(cur);
    if (!last.empty()) out.push_back(std::move(last));
    return out;
}

}  // namespace korvane::core::sql
