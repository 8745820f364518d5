// exists, create_directory, delete_file, list_files, get_file_info and
// cleanup_temp_files.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/sha256.hpp"

#include <sys/stat.h>

namespace local {

namespace {

py::object exists(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    return py::bool_(!locate(self, resolve_stored(self, path)).path.empty());
}

py::object create_directory(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        std::string resolved = resolve_stored(self, path);
        nogil([&] { kvb::make_dirs(resolved); return 0; });
        log(self, "info", cat({py::str("Successfully created directory "), path}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error", cat({py::str("Failed to create directory "), path, py::str(": "), err}));
        return py::bool_(false);
    }
}

bool any_form_left(const std::string &stem) {
    for (const char *sfx : {"", kGz, kEnc, kGzEnc}) {
        if (kvb::lkind_of(stem + sfx) != kvb::Kind::Missing) return true;
    }
    return false;
}

py::object delete_file(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        std::string resolved = resolve_stored(self, path);
        // The name itself and every stored form of it.
        std::vector<std::string> targets;
        if (kvb::kind_of(resolved) != kvb::Kind::Missing) targets.push_back(resolved);
        for (const char *sfx : {kGz, kEnc, kGzEnc}) {
            if (kvb::lkind_of(resolved + sfx) == kvb::Kind::File) targets.push_back(resolved + sfx);
        }
        if (targets.empty()) {
            log(self, "warning", cat({py::str("File not found for deletion: "), path}));
            return py::bool_(false);
        }
        std::vector<std::string> sides = side_files(resolved);
        nogil([&] {
            for (const auto &t : targets) {
                kvb::Kind k = kvb::lkind_of(t);
                if (k == kvb::Kind::File) kvb::remove_file(t);
                if (k == kvb::Kind::Dir) kvb::remove_tree(t);
            }
            return 0;
        });
        // Own side file; a stored form's requested name loses its side file
        // once none of its stored forms is left.
        for (std::size_t i = 0; i < sides.size(); ++i) {
            if (i > 0 && any_form_left(sides[i].substr(0, sides[i].size() - std::string(kMeta).size()))) continue;
            if (kvb::lkind_of(sides[i]) != kvb::Kind::Missing) {
                nogil([&] { kvb::remove_file(sides[i]); return 0; });
            }
        }
        log(self, "info", cat({py::str("Successfully deleted "), path}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error", cat({py::str("Failed to delete "), path, py::str(": "), err}));
        return py::bool_(false);
    }
}

py::object list_files(py::object self, py::object prefix) {
    korvane::require(prefix, korvane::Kind::Str, "prefix");
    try {
        std::string resolved = resolve_stored(self, prefix, /*allow_root=*/true);
        std::string base = resolved_base(self);
        std::vector<std::string> found = nogil([&] {
            std::vector<std::string> out;
            kvb::Kind k = kvb::kind_of(resolved);
            if (k == kvb::Kind::File) {
                out.push_back(resolved.substr(base == "/" ? 1 : base.size() + 1));
            } else if (k == kvb::Kind::Dir) {
                out = kvb::list_tree(resolved, base, kMeta);
            }
            return out;
        });
        py::list l;
        for (const auto &f : found) l.append(fs_text(f));
        l.attr("sort")();
        return l;
    } catch (...) {
        py::str err = current_error();
        log(self, "error", cat({py::str("Failed to list files with prefix "), prefix, py::str(": "), err}));
        return py::list();
    }
}

double secs(const struct timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

py::object get_file_info(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        std::string resolved = resolve_stored(self, path);
        Located loc = locate(self, resolved);
        if (loc.path.empty()) return py::none();
        struct stat st {};
        if (::stat(loc.path.c_str(), &st) != 0) throw kvb::IoError(errno, loc.path);
        py::dict info;
        info["path"] = path;
        info["size"] = py::int_(st.st_size);
        info["modified"] = secs(st.st_mtim);
        info["created"] = secs(st.st_ctim);
        info["is_file"] = py::bool_(S_ISREG(st.st_mode));
        info["is_dir"] = py::bool_(S_ISDIR(st.st_mode));
        try {
            py::object md = read_side(self, loc.form == Form::Exact ? loc.path : resolved);
            if (md) info["metadata"] = md;
        } catch (...) {
            py::str err = current_error();
            log(self, "warning", cat({py::str("Failed to load metadata for "), path, py::str(": "), err}));
        }
        if (S_ISREG(st.st_mode)) info["checksum"] = py::str(nogil([&] { return kvb::sha256_file(loc.path); }));
        return info;
    } catch (...) {
        py::str err = current_error();
        log(self, "error", cat({py::str("Failed to get file info for "), path, py::str(": "), err}));
        return py::none();
    }
}

py::object cleanup_temp_files(py::object self, py::object older_than_hours) {
    korvane::require(older_than_hours, korvane::Kind::Int, "older_than_hours");
    std::vector<std::string> removed;
    py::object temp_dir;
    try {
        py::object now = korvane::imp("time").attr("time")();
        double cutoff = (now - older_than_hours * py::int_(3600)).cast<double>();
        temp_dir = py::object(self.attr("base_path")) / py::str("temp");
        std::string base = local_bytes(self.attr("base_path"));
        // "temp" itself may not be a symbolic link, and entries are never followed.
        nogil([&] { kvb::cleanup_dir(base, "temp", cutoff, removed); return 0; });
    } catch (...) {
        py::str err = current_error();
        for (const auto &n : removed) {
            log(self, "info", cat({py::str("Cleaned up temp file: "), temp_dir / fs_text(n)}));
        }
        log(self, "warning", cat({py::str("Failed to cleanup temp files: "), err}));
        return py::none();
    }
    for (const auto &n : removed) log(self, "info", cat({py::str("Cleaned up temp file: "), temp_dir / fs_text(n)}));
    return py::none();
}

}  // namespace

void init_queries(py::module_, py::dict &ns) {
    def(ns, "exists", "self, path", "self, path", py::cpp_function(&exists),
        "Whether a stored file (in any stored form) or directory exists; refusals are raised.");
    def(ns, "create_directory", "self, path", "self, path", py::cpp_function(&create_directory),
        "Create a directory with its parents; True or False (logged).");
    def(ns, "delete_file", "self, path", "self, path", py::cpp_function(&delete_file),
        "Delete a stored file or directory, its stored forms and its side file; True or False (logged).");
    def(ns, "list_files", "self, prefix=''", "self, prefix", py::cpp_function(&list_files),
        "Stored files at or below the prefix path, relative to the base directory, sorted; no side files.");
    def(ns, "get_file_info", "self, path", "self, path", py::cpp_function(&get_file_info),
        "path, size, modified, created, is_file, is_dir, metadata (side file) and checksum (SHA-256 of "
        "the stored bytes), or None when nothing is stored under path.");
    def(ns, "cleanup_temp_files", "self, older_than_hours=24", "self, older_than_hours",
        py::cpp_function(&cleanup_temp_files),
        "Remove regular files in <base>/temp modified before now minus older_than_hours.");
}

}  // namespace local
