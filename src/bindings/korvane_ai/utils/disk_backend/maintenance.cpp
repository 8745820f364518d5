// delete_file and cleanup_temp_files: what removes stored files, their side
// files and the leftovers of interrupted uploads.
#include "local.hpp"

#include "bytes/fileio.hpp"

#include <cerrno>
#include <string>
#include <vector>

namespace local {

namespace {

bool any_form_left(const kvb::Dir &dir, const std::string &stem) {
    for (const char *sfx : {"", kGz, kEnc, kGzEnc}) {
        if (dir.kind(stem + sfx) != kvb::Kind::Missing) return true;
    }
    return false;
}

}  // namespace

py::object delete_file(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    try {
        Stored s = stored(self, path);
        // Every name lives in one directory, opened once: what is checked is what is removed.
        bool found = nogil([&] {
            kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
            if (!dir) return false;
            // Held off while a download pairs a side file with its bytes, and while an
            // upload puts in both: the bytes and the side file go together.
            kvb::DirLock lock(dir.fd(), /*exclusive=*/true);
            // A pair a dead upload left decided goes in first, or it would come back after the delete.
            kvb::settle_pairs(dir, pair_layout());
            const std::string name = name_of(s.rel);
            // The name itself and every stored form of it.
            std::vector<std::string> targets;
            kvb::Kind own = dir.kind(name);
            if (own == kvb::Kind::Link) throw kvb::EscapeError(s.rel);
            if (own != kvb::Kind::Missing) targets.push_back(name);
            for (const char *sfx : {kGz, kEnc, kGzEnc}) {
                if (dir.kind(name + sfx) == kvb::Kind::File) targets.push_back(name + sfx);
            }
            if (targets.empty()) return false;
            for (const auto &t : targets) {
                kvb::Kind k = dir.kind(t);
                if (k == kvb::Kind::File) dir.unlink(t);
                if (k == kvb::Kind::Dir) dir.remove_tree(t);
            }
            // Own side file; a stored form's requested name loses its side file
            // once none of its stored forms is left.
            std::vector<std::string> sides = side_files(name);
            for (std::size_t i = 0; i < sides.size(); ++i) {
                const std::string &side = sides[i];
                if (i > 0 && any_form_left(dir, side.substr(0, side.size() - std::string(kMeta).size()))) continue;
                if (dir.kind(side) != kvb::Kind::Missing) dir.unlink(side);
            }
            // Any order of these removals reaching the disk leaves the old pair or none (bytes
            // without their side file are only not verified); the answer is durable once this returns.
            dir.sync();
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
