// Metadata side files (<stored name>.metadata.json) and SHA-256 checksums.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace local {

// Lists the side-file names for a stored name: first the name's own plus kMeta, then, if the name
// ends in one of the stored-form suffixes, the stem's side file. The combined suffix is tried
// before the single ones and the loop stops at the first match, so at most one stem is added.
// Example: "a/x.gz" gives "a/x.gz" plus kMeta, then "a/x" plus kMeta. A name that is nothing but a
// suffix has an empty stem and adds nothing.
std::vector<std::string> side_files(const std::string &rel) {
    std::vector<std::string> out{rel + kMeta};
    for (const char *sfx : {kGzEnc, kEnc, kGz}) {
        if (!ends_with(rel, sfx)) continue;
        std::string stem = rel.substr(0, rel.size() - std::string(sfx).size());
        if (!name_of(stem).empty()) out.push_back(stem + kMeta);
        break;
    }
    return out;
}

// Returns the text of the first side file from side_files that exists, tried in that order. A
// missing parent folder or a missing entry moves on to the next candidate. nullopt only when none
// exists.
std::optional<std::string> read_side_text(const Stored &s, const std::string &rel) {
    for (const auto &side : side_files(rel)) {
        kvb::Dir dir = s.base.sub_if(parent_of(side));
        if (!dir || dir.kind(name_of(side)) == kvb::Kind::Missing) continue;
        kvb::Fd fd = s.base.open(side, O_RDONLY | O_NONBLOCK);  // a link here is refused
        std::string text;
        char buf[1 << 14];
        for (;;) {
            // Reads in 16 KiB blocks until read_some returns 0, so a side file of any length is
            // read whole.
            std::size_t n = kvb::read_some(fd.get(), buf, sizeof buf, s.base.shown_of(side));
            if (n == 0) break;
            text.append(buf, n);
        }
        return text;
    }
    return std::nullopt;
}

// Decodes the raw bytes as UTF-8, then parses them as JSON. Bad bytes or bad JSON raise the Python
// error as py::error_already_set; callers that must not fail catch it.
py::object parse_side(const std::string &text) {
    py::object decoded = py::bytes(text).attr("decode")("utf-8");
    return handles().json.attr("loads")(decoded);
}

py::object read_side(const Stored &s, const std::string &rel) {
    // The file is read without the GIL and parsed with it. When there is no side file, the result
    // is a null py::object, not None.
    std::optional<std::string> text = nogil([&] { return read_side_text(s, rel); });
    return text ? parse_side(*text) : py::object();
}

namespace {

// Reads the four hex digits at `at` (either case) as a value from 0 to 0xFFFF. Example: "00e9"
// gives 233. Returns -1 when fewer than four characters remain or any digit is not hex.
int hex4(const std::string &t, std::size_t at) {
    if (at + 4 > t.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = t[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Appends cp as UTF-8 in 1 to 4 bytes. Example: 0xE9 becomes 0xC3 0xA9.
void put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Pulls the stored_name value out by scanning for its key, without a full JSON parse, and undoes
// JSON escapes. Returns empty on: no key, no closing quote, a bad escape, an unpaired or stray low
// surrogate, or a value containing '/'. A '/' would name something outside the side file's own
// folder.
std::string side_claim(const std::string &text) {
    // side_text writes one member per line, top-level ones indented by two blanks;
    // a line break inside a value is always escaped, so this is the top-level member.
    static const std::string key = "\n  \"stored_name\": \"";
    std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    std::string out;
    for (at += key.size(); at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') return out.find('/') == std::string::npos ? out : std::string();
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the escape unfinished.
        if (++at >= text.size()) return {};
        switch (text[at]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                int u = hex4(text, at + 1);
                if (u < 0) return {};
                at += 4;
                if (u >= 0xD800 && u < 0xDC00) {  // a pair's high half
                    int lo = at + 2 < text.size() && text[at + 1] == '\\' && text[at + 2] == 'u' ? hex4(text, at + 3) : -1;
                    if (lo < 0xDC00 || lo >= 0xE000) return {};
                    at += 6;
                    put_utf8(out, 0x10000u + ((unsigned(u) - 0xD800u) << 10) + (unsigned(lo) - 0xDC00u));
                } else if (u >= 0xDC80 && u < 0xDD00) {
                    out += char(u - 0xDC00);  // a name byte that is no UTF-8 (surrogate escape)
                } else if (u >= 0xDC00 && u < 0xE000) {
                    // Low halves outside 0xDC80 to 0xDCFF are neither part of a pair nor an
                    // escaped byte.
                    return {};
                } else {
                    put_utf8(out, unsigned(u));
                }
                break;
            }
            default: return {};
        }
    }
    // The text ended before the value's closing quote.
    return {};
}

// Returns the checksum that the side file records for stored_rel. Unlike side_claim, it parses the
// JSON in full. It requires a plain dict whose stored_name and checksum are both str, and whose
// stored_name equals the decoded name of stored_rel. A checksum recorded for another stored form
// of the name is not used. Empty means nothing to verify.
std::string expected_checksum(const std::optional<std::string> &side_text, const std::string &stored_rel) {
    if (!side_text) return {};
    try {
        py::object v = parse_side(*side_text);
        if (!v || !PyDict_CheckExact(v.ptr())) return {};
        py::dict d = py::reinterpret_borrow<py::dict>(v);
        if (!d.contains("stored_name") || !d.contains("checksum")) return {};
        py::object name = d["stored_name"], sum = d["checksum"];
        if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(sum.ptr())) return {};
        if (!name.equal(fs_decode(name_of(stored_rel)))) return {};
        std::string h = sum.cast<std::string>();
        // Only the length is checked, not that all 64 characters are hex.
        return h.size() == 64 ? h : std::string();
    } catch (py::error_already_set &) {
        return {};  // an unreadable side file just means nothing to verify
    }
}

// Opens the file relative to the base handle, then checks its type on the open descriptor. What
// was checked is therefore what is hashed. A folder raises EISDIR; any other non-regular file
// raises EINVAL.
std::string stored_checksum(const Stored &s, const std::string &rel) {
    return nogil([&] {
        // O_NONBLOCK: opening a FIFO planted here must not hang; only a regular file is read.
        kvb::Fd fd = s.base.open(rel, O_RDONLY | O_NONBLOCK);
        struct stat st = kvb::fstat_checked(fd.get(), s.base.shown_of(rel));
        if (!S_ISREG(st.st_mode)) throw kvb::IoError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, s.base.shown_of(rel));
        return kvb::sha256_fd(fd.get(), s.base.shown_of(rel));
    });
}

// Changes the caller's dict in place. checksum may be None. stored_name is written only when it is
// a non-null object. The two-space indent puts each top-level key at the start of a line, which is
// what side_claim's search key depends on.
std::string side_text(py::dict metadata, py::object checksum, py::object stored_name) {
    metadata["storage_type"] = "local";
    metadata["uploaded_at"] = korvane::imp("time").attr("time")();
    metadata["checksum"] = checksum;
    if (stored_name) metadata["stored_name"] = stored_name;
    // indent=2, ASCII escapes, NaN/Infinity tokens, no trailing newline.
    return handles().json.attr("dumps")(metadata, py::arg("indent") = 2).cast<std::string>();
}

std::unique_ptr<kvb::TempFile> stage_side(const kvb::Dir &dir, const std::string &text) {
    // The temporary file is created in the target folder itself and synced before it is returned.
    // The caller chooses when to commit it under its final name.
    auto tmp = std::make_unique<kvb::TempFile>(dir.fd(), dir.shown(), kFileMode);
    kvb::write_all(tmp->fd(), text.data(), text.size(), tmp->path());
    tmp->sync();
    return tmp;
}

void write_side(const Stored &s, const std::string &side_rel, py::dict metadata, py::object checksum,
                py::object stored_name) {
    // The text is built while holding the GIL, because it uses Python's json; the file work runs
    // without it.
    std::string text = side_text(metadata, checksum, stored_name);
    nogil([&] {
        kvb::Dir dir = s.base.sub(parent_of(side_rel));
        stage_side(dir, text)->commit(name_of(side_rel));
        return 0;
    });
}

namespace {

// The side file is named after the requested name (rel plus kMeta), whatever form the bytes are
// stored in. The checksum and stored_name are filled in only when locate finds a regular file.
// Otherwise the side file is written with checksum None and no stored_name.
void save_metadata(py::object self, py::object path, py::object metadata) {
    korvane::require(path, korvane::Kind::Str, "path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata");
    try {
        Stored s = stored(self, path);
        Located loc = locate(self, s);
        py::object checksum = py::none(), stored_name;
        if (loc.found) {
            bool regular = nogil([&] {
                kvb::Dir dir = s.base.sub_if(parent_of(loc.rel));
                return dir && dir.kind(name_of(loc.rel)) == kvb::Kind::File;
            });
            if (regular) {
                checksum = py::str(stored_checksum(s, loc.rel));
                stored_name = fs_decode(name_of(loc.rel));
            }
        }
        write_side(s, s.rel + kMeta, py::reinterpret_borrow<py::dict>(metadata), checksum, stored_name);
    } catch (...) {
        py::str err = current_error();
        log(self, "warning", join_text({py::str("Failed to save metadata for "), path, py::str(": "), err}));
    }
}

// Hashes whatever path it is given. The path is not confined to the base directory.
py::str calculate_checksum(py::object, py::object file_path) {
    std::string raw = fs_path_bytes(file_path);
    return py::str(nogil([&] { return kvb::sha256_file(raw); }));
}

}  // namespace

// Adds the two metadata methods to the class namespace that module.cpp builds.
void init_metadata(py::module_, py::dict &ns) {
    def(ns, "_save_metadata", "self, path, metadata", "self, path, metadata", py::cpp_function(&save_metadata),
        "Write the side file of a stored path: the caller's map (changed in place) with storage_type, "
        "uploaded_at, checksum and stored_name.  checksum is the SHA-256 of the bytes actually stored "
        "(compressed and/or scrambled as stored), stored_name the stored file it covers.  Failures are "
        "logged as a warning, never raised.");
    def(ns, "_calculate_checksum", "self, file_path", "self, file_path", py::cpp_function(&calculate_checksum),
        "SHA-256 of a file's bytes, read in blocks of 4096 bytes, as 64 lower-case hex digits.");
}

}  // namespace local
