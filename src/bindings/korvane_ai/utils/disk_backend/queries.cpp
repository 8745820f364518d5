// exists, create_directory, list_files and get_file_info (delete_file and
// cleanup_temp_files are in maintenance.cpp).
#include "local.hpp"
#include <cxxabi.h>

#include "bytes/fileio.hpp"
#include "bytes/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <optional>

namespace local {

namespace {

// Answers whether locate finds the requested name in any stored form or as a directory. There is
// no try block here, unlike the other queries, so a refusal from require, stored or locate reaches
// the caller as an exception instead of False.
py::object exists(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    Stored s = stored(self, path);
    // settle_pending runs before the lookup so that a write or delete left half done by a dead
    // writer is resolved first; otherwise locate could report a state that is about to change.
    nogil([&] { settle_pending(s); return 0; });
    return py::bool_(locate(self, s).found);
}

// Creates the relative path and all its parents under the base with kDirMode. Every failure,
// including a refusal from stored, is logged and answered as False.
py::object create_directory(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        Stored s = stored(self, path);
        nogil([&] {
            settle_pending(s);  // a folder whose delete a dead writer decided goes first
            s.base.make_dirs(s.rel, kDirMode);
            return 0;
        });
        // Logging comes after the nogil block returns, because it builds Python strings.
        log(self, "info", join_text({py::str("Successfully created directory "), path}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error", join_text({py::str("Failed to create directory "), path, py::str(": "), err}));
        return py::bool_(false);
    }
}

// The prefix names a path below the base, not a text prefix. If it names a file, the answer is
// that one file. If it names a directory, the answer is every file below it. If it names nothing,
// the answer is an empty list. kMeta is passed to each listing call.
py::object list_files(py::object self, py::object prefix) {
    korvane::require(prefix, korvane::Kind::Str, "prefix");
    try {
        // allow_root lets an empty prefix resolve to the base itself, and that case lists the
        // whole tree.
        Stored s = stored(self, prefix, /*allow_root=*/true);
        std::vector<std::string> found = nogil([&] {
            std::vector<std::string> out;
            if (s.rel.empty()) return s.base.list_files("", kMeta);
            // sub_if yields an empty Dir when the parent is missing, so a prefix under a missing
            // folder gives an empty list instead of an error.
            kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
            if (!dir) return out;
            kvb::Kind k = dir.kind(name_of(s.rel));
            // A symbolic link at the prefix is refused. The catch below logs it and answers with
            // an empty list.
            if (k == kvb::Kind::Link) throw kvb::EscapeError(s.rel);
            if (k == kvb::Kind::File) {
                out.push_back(s.rel);
            } else if (k == kvb::Kind::Dir) {
                out = s.base.sub(s.rel).list_files(s.rel, kMeta);
            }
            return out;
        });
        py::list l;
        // Names are decoded before sorting, so the order follows Python string comparison. For
        // example, "b/x" and "a.txt" come back as ["a.txt", "b/x"].
        for (const auto &f : found) l.append(fs_decode(f));
        l.attr("sort")();
        return l;
    } catch (...) {
        py::str err = current_error();
        log(self, "error", join_text({py::str("Failed to list files with prefix "), prefix, py::str(": "), err}));
        return py::list();
    }
}

// Adds the seconds and nanoseconds. For example, tv_sec 5 and tv_nsec 250000000 give 5.25.
double secs(const struct timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

py::object get_file_info(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        Stored s = stored(self, path);
        nogil([&] { settle_pending(s); return 0; });
        Located loc = locate(self, s);
        if (!loc.found) return py::none();
        // The entry, its side file and a handle on its bytes are taken together,
        // with writers held off; one deleted since it was found answers as absent.
        struct stat st {};
        std::optional<std::string> side;
        std::exception_ptr side_error;
        kvb::Fd bytes;
        // The side file belongs to the requested name. A name found in its Exact form is its own
        // side file's owner. A name found as, say, its ".gz" form keeps its side file under the
        // plain requested name s.rel.
        const std::string side_of = loc.form == Form::Exact ? loc.rel : s.rel;
        bool present = nogil([&] {
            kvb::Dir dir = s.base.sub_if(parent_of(loc.rel));
            if (!dir) return false;
            // A shared lock lets other readers in but keeps writers that take it exclusively
            // waiting, so the stat, the side text and the open all see the same entry.
            kvb::DirLock lock(dir.fd(), /*exclusive=*/false);
            if (!dir.stat(name_of(loc.rel), st)) return false;
            if (S_ISLNK(st.st_mode)) throw kvb::EscapeError(loc.rel);
            // A side-file read error is saved instead of thrown, so size and times are still
            // answered; the error is reported later as a warning.
            try {
                side = read_side_text(s, side_of);
            } catch (abi::__forced_unwind &) {
                throw;  // a thread ended at exit: no clean-up here
            } catch (...) {
                side_error = std::current_exception();
            }
            // Only regular files get a byte handle, so directories get no checksum. The handle is
            // opened under the lock so the hash matches the entry that was stat'ed.
            if (S_ISREG(st.st_mode)) bytes = s.base.open(loc.rel, O_RDONLY | O_NONBLOCK);
            return true;
        });
        if (!present) return py::none();
        py::dict info;
        info["path"] = path;
        info["size"] = py::int_(st.st_size);
        info["modified"] = secs(st.st_mtim);
        // st_ctim is the time of the last status change, and that value is what "created" reports.
        info["created"] = secs(st.st_ctim);
        info["is_file"] = py::bool_(S_ISREG(st.st_mode));
        info["is_dir"] = py::bool_(S_ISDIR(st.st_mode));
        try {
            // Rethrowing here turns a side-file failure into a logged warning, and the dict is
            // still returned without "metadata".
            if (side_error) std::rethrow_exception(side_error);
            if (side) info["metadata"] = parse_side(*side);
        } catch (...) {
            py::str err = current_error();
            log(self, "warning", join_text({py::str("Failed to load metadata for "), path, py::str(": "), err}));
        }
        if (bytes) {
            // Hashing runs after the lock is released, but it reads through the descriptor opened
            // under it.
            info["checksum"] = py::str(nogil([&] { return kvb::sha256_fd(bytes.get(), s.base.shown_of(loc.rel)); }));
        }
        return info;
    } catch (...) {
        py::str err = current_error();
        log(self, "error", join_text({py::str("Failed to get file info for "), path, py::str(": "), err}));
        return py::none();
    }
}

}  // namespace

// Each def puts one Python method into the class namespace ns with two parameter texts, the C++
// function and its docstring.
void init_queries(py::module_, py::dict &ns) {
    def(ns, "exists", "self, path", "self, path", py::cpp_function(&exists),
        "Whether a stored file (in any stored form) or directory exists; refusals are raised.");
    def(ns, "create_directory", "self, path", "self, path", py::cpp_function(&create_directory),
        "Create a directory with its parents; True or False (logged).");
    def(ns, "delete_file", "self, path", "self, path", py::cpp_function(&delete_file),
        "Delete a stored name (its own stored forms, never another name's) or a directory, with its side "
        "file; a killed delete leaves the name whole or gone.  True or False (logged).");
    def(ns, "list_files", "self, prefix=''", "self, prefix", py::cpp_function(&list_files),
        "Stored files at or below the prefix path, relative to the base directory, sorted; no side files.");
    def(ns, "get_file_info", "self, path", "self, path", py::cpp_function(&get_file_info),
        "path, size, modified, created, is_file, is_dir, metadata (side file) and checksum (SHA-256 of "
        "the stored bytes), or None when nothing is stored under path.");
    def(ns, "cleanup_temp_files", "self, older_than_hours=24", "self, older_than_hours",
        py::cpp_function(&cleanup_temp_files),
        "Remove regular files in <base>/temp, and staging files that interrupted uploads left anywhere "
        "below the base, modified before now minus older_than_hours (a running upload's staging file stays).");
}

}  // namespace local
