// Metadata side files (<stored path>.metadata.json) and SHA-256 checksums.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/sha256.hpp"

namespace local {

std::vector<std::string> side_files(const std::string &resolved) {
    std::vector<std::string> out{resolved + kMeta};
    for (const char *sfx : {kGzEnc, kEnc, kGz}) {
        if (!ends_with(resolved, sfx)) continue;
        std::string stem = resolved.substr(0, resolved.size() - std::string(sfx).size());
        if (!kvb::base_name(stem).empty()) out.push_back(stem + kMeta);
        break;
    }
    return out;
}

py::object read_side(py::handle self, const std::string &resolved) {
    for (const auto &side : side_files(resolved)) {
        if (kvb::lkind_of(side) == kvb::Kind::Missing) continue;
        std::string real = confine_raw(self, side);
        py::object text = handles().path_cls(fs_text(real)).attr("read_text")(py::arg("encoding") = "utf-8");
        return handles().json.attr("loads")(text);
    }
    return py::object();
}

// The checksum a side file records for exactly this stored file, if any.
std::string expected_checksum(py::handle self, const std::string &resolved, const std::string &stored) {
    try {
        py::object v = read_side(self, resolved);
        if (!v || !PyDict_CheckExact(v.ptr())) return {};
        py::dict d = py::reinterpret_borrow<py::dict>(v);
        if (!d.contains("stored_name") || !d.contains("checksum")) return {};
        py::object name = d["stored_name"], sum = d["checksum"];
        if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(sum.ptr())) return {};
        if (!name.equal(fs_text(kvb::base_name(stored)))) return {};
        std::string s = sum.cast<std::string>();
        return s.size() == 64 ? s : std::string();
    } catch (...) {
        return {};  // an unreadable side file just means nothing to verify
    }
}

void write_side(const std::string &side, py::dict metadata, py::object checksum, py::object stored_name) {
    metadata["storage_type"] = "local";
    metadata["uploaded_at"] = korvane::imp("time").attr("time")();
    metadata["checksum"] = checksum;
    if (stored_name) metadata["stored_name"] = stored_name;
    // indent=2, ASCII escapes, NaN/Infinity tokens, no trailing newline.
    std::string text = handles().json.attr("dumps")(metadata, py::arg("indent") = 2).cast<std::string>();
    nogil([&] {
        kvb::TempFile tmp(kvb::dir_of(side));
        kvb::write_all(tmp.fd(), text.data(), text.size(), tmp.path());
        tmp.commit(side);
        return 0;
    });
}

void save_after_upload(py::handle self, py::handle path_text, const std::string &resolved, py::object metadata,
                       const std::string &stored, const std::string &digest) {
    try {
        std::string side = resolved + kMeta;
        py::dict map;
        if (!metadata.is_none() && py::len(metadata) > 0) {
            map = py::reinterpret_borrow<py::dict>(metadata);
        } else {
            // No new metadata: an existing side file keeps its members but must
            // not keep the checksum of bytes that are no longer stored.
            if (kvb::lkind_of(side) != kvb::Kind::File) return;
            py::object old = read_side(self, resolved);
            if (!old || !PyDict_CheckExact(old.ptr())) return;
            map = py::reinterpret_borrow<py::dict>(old);
        }
        write_side(side, map, py::str(digest), fs_text(kvb::base_name(stored)));
    } catch (...) {
        py::str err = current_error();
        log(self, "warning", cat({py::str("Failed to save metadata for "), path_text, py::str(": "), err}));
    }
}

namespace {

void save_metadata(py::object self, py::object path, py::object metadata) {
    korvane::require(path, korvane::Kind::Str, "path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata");
    try {
        std::string resolved = resolve_stored(self, path);
        Located loc = locate(self, resolved);
        py::object checksum = py::none(), stored;
        if (!loc.path.empty() && kvb::kind_of(loc.path) == kvb::Kind::File) {
            checksum = py::str(nogil([&] { return kvb::sha256_file(loc.path); }));
            stored = fs_text(kvb::base_name(loc.path));
        }
        write_side(resolved + kMeta, py::reinterpret_borrow<py::dict>(metadata), checksum, stored);
    } catch (...) {
        py::str err = current_error();
        log(self, "warning", cat({py::str("Failed to save metadata for "), path, py::str(": "), err}));
    }
}

py::str calculate_checksum(py::object, py::object file_path) {
    std::string raw = local_bytes(file_path);
    return py::str(nogil([&] { return kvb::sha256_file(raw); }));
}

}  // namespace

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
