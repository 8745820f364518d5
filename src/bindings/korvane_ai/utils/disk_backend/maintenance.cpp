// delete_file and cleanup_temp_files: what removes stored files, their side
// files and the leftovers of interrupted uploads.
#include "local.hpp"

#include "bytes/fileio.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace local {

namespace {

// What a delete of the requested name `rel` removes from its folder `dir`: the
// stored files that are its own (a folder of the name only when none is), or,
// asked for by another name's stored-file name, that file; then the side files
// that would describe nothing once they are gone.  An entry that is neither a
// file nor a folder stays; a side-file name held by a folder is `blocked`.
// False when nothing is stored under the name (`out` may still hold a side
// file that describes nothing).
bool drop_list(const kvb::Dir &dir, const std::string &rel, Form first, std::vector<std::string> &out,
               std::string &blocked) {
    Forms f = forms_of(dir, rel, first);
    if (f.own.empty() && !f.other.found) {
        // Nothing stored; a side file whose bytes are gone (an older version's
        // delete died between its removals) goes all the same.
        const std::string side = name_of(rel) + kMeta;
        std::optional<std::string> text = own_side(dir, side);
        std::string claim = text ? side_claim(*text) : std::string();
        if (!claim.empty() && dir.kind(claim) == kvb::Kind::Missing) out.push_back(side);
        return false;
    }
    for (const auto &l : f.own.empty() ? std::vector<Located>{f.other} : f.own) {
        kvb::Kind k = dir.kind(name_of(l.rel));
        if (k == kvb::Kind::File || k == kvb::Kind::Dir) out.push_back(name_of(l.rel));
    }
    const std::string name = name_of(rel);
    std::vector<std::string> sides = side_files(name);
    if (f.own.empty() && sides.size() > 1) {
        // The stored-file name of another name: that name's side file goes with its
        // bytes, unless it vouches for another of its forms still stored.
        std::optional<std::string> text = own_side(dir, sides[1]);
        std::string claim = text ? side_claim(*text) : std::string();
        if (!claim.empty() && claim != name && dir.kind(claim) != kvb::Kind::Missing) sides.pop_back();
    } else {
        sides.resize(1);
    }
    for (const auto &side : sides) {
        kvb::Kind k = dir.kind(side);
        if (k == kvb::Kind::Dir) {
            if (blocked.empty()) blocked = side;
        } else if (k != kvb::Kind::Missing) {
            out.push_back(side);
        }
    }
    return true;
}

}  // namespace

py::object delete_file(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        Stored s = stored(self, path);
        Form first = current_form(self);
        // Every name lives in one directory, opened once: what is checked is what is removed.
        bool found = nogil([&] {
            settle_pending(s);  // a folder on the way whose delete a dead writer decided
            kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
            if (!dir) return false;
            // Held off while a download pairs a side file with its bytes, and while an
            // upload puts in both: the bytes and the side file go together.
            kvb::DirLock lock(dir.fd(), /*exclusive=*/true);
            // A pair a dead upload left decided goes in first, or it would come back after the delete.
            kvb::settle_pairs(dir, pair_layout());
            std::string blocked;
            std::vector<std::string> targets;
            bool found = drop_list(dir, s.rel, first, targets, blocked);
            // Recorded first, so a delete killed at any moment leaves the name whole or
            // gone, never a side file without its bytes; durable once this returns.
            kvb::commit_drop(dir, name_of(s.rel), targets, kFileMode);
            if (!found) return false;
            if (!blocked.empty()) throw kvb::IoError(EISDIR, dir.shown_of(blocked));  // no file to remove
            return true;
        });
        if (!found) {
            log(self, "warning", join_text({py::str("File not found for deletion: "), path}));
            return py::bool_(false);
        }
        log(self, "info", join_text({py::str("Successfully deleted "), path}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error", join_text({py::str("Failed to delete "), path, py::str(": "), err}));
        return py::bool_(false);
    }
}

py::object cleanup_temp_files(py::object self, py::object older_than_hours) {
    korvane::require(older_than_hours, korvane::Kind::Int, "older_than_hours");
    std::vector<std::string> removed, staging;
    py::object temp_dir, base_path;
    auto report = [&] {
        for (const auto &n : removed) {
            log(self, "info", join_text({py::str("Cleaned up temp file: "), temp_dir / fs_decode(n)}));
        }
        for (const auto &rel : staging) {
            log(self, "info", join_text({py::str("Cleaned up temp file: "), base_path / fs_decode(rel)}));
        }
    };
    try {
        py::object now = korvane::imp("time").attr("time")();
        double cutoff = (now - older_than_hours * py::int_(3600)).cast<double>();
        base_path = self.attr("base_path");
        temp_dir = base_path / py::str("temp");
        std::string base = fs_path_bytes(base_path);
        nogil([&] {
            // Relative to the base's handle: "temp" itself may not be a symbolic link, and
            // entries are never followed.
            kvb::cleanup_dir(base, "temp", cutoff, removed);
            // Staging files that uploads killed in mid-write left beside their stored
            // names, by the same age rule; one whose writer still runs stays.  Pairs
            // that killed uploads left unfinished are settled first.
            kvb::Dir root;
            try {
                root = kvb::Dir::open_path(base);
            } catch (const kvb::IoError &e) {
                if (e.code == ENOENT || e.code == ENOTDIR) return 0;  // no base: nothing to clean
                throw;
            }
            kvb::sweep_staging(root, cutoff, staging, &pair_layout());
            return 0;
        });
    } catch (...) {
        py::str err = current_error();
        report();
        log(self, "warning", join_text({py::str("Failed to cleanup temp files: "), err}));
        return py::none();
    }
    report();
    return py::none();
}

}  // namespace local
