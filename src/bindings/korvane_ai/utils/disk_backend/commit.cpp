// How an upload puts its bytes and side file in: the side file decided under
// the folder's exclusive lock, so the two always agree.
#include "local.hpp"

#include "bytes/fileio.hpp"

#include <fcntl.h>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace local {

std::optional<std::string> own_side(const kvb::Dir &dir, const std::string &name) {
    try {
        if (dir.kind(name) != kvb::Kind::File) return std::nullopt;
        kvb::Fd fd = dir.open(name, O_RDONLY | O_NONBLOCK);
        std::string text;
        char buf[1 << 14];
        while (std::size_t n = kvb::read_some(fd.get(), buf, sizeof buf, dir.shown_of(name))) text.append(buf, n);
        return text;
    } catch (...) {
        return std::nullopt;  // a side file no one can read vouches for nothing
    }
}

SidePlan side_refresh(py::handle self, py::handle path_text, std::optional<std::string> seen,
                      const std::string &stored_rel, const std::string &digest) {
    // Its members stay, but it must not keep the checksum of bytes that are no longer stored.
    SidePlan plan;
    plan.refresh = true;
    plan.seen = std::move(seen);
    if (!plan.seen) return plan;
    try {
        py::object old = parse_side(*plan.seen);
        if (old && PyDict_CheckExact(old.ptr())) {
            plan.text = side_text(py::reinterpret_borrow<py::dict>(old), py::str(digest), fs_decode(name_of(stored_rel)));
        }
    } catch (...) {
        py::str err = current_error();
        log(self, "warning", join_text({py::str("Failed to save metadata for "), path_text, py::str(": "), err}));
    }
    return plan;
}

SidePlan side_plan(py::handle self, py::handle path_text, const Stored &s, py::object metadata,
                   const std::string &stored_rel, const std::string &digest) {
    if (!metadata.is_none() && py::len(metadata) != 0) {
        try {
            SidePlan plan;
            plan.text = side_text(py::reinterpret_borrow<py::dict>(metadata), py::str(digest),
                                  fs_decode(name_of(stored_rel)));
            return plan;
        } catch (...) {
            py::str err = current_error();
            log(self, "warning", join_text({py::str("Failed to save metadata for "), path_text, py::str(": "), err}));
        }
        // The caller's map could not be written: the side file it would have
        // replaced still describes the old bytes and would refuse the new ones.
    }
    std::optional<std::string> seen = nogil([&] {
        kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
        return dir ? own_side(dir, name_of(s.rel) + kMeta) : std::nullopt;
    });
    return side_refresh(self, path_text, std::move(seen), stored_rel, digest);
}

// Renames the stored file, then its new side file (when there is one), into
// place while readers of the directory are held off, so a reader pairs each
// version of the bytes with its own checksum.  The side file is decided under
// that lock: a refresh made from a side file that another upload or a delete
// has replaced meanwhile is made again, and a side file that cannot be brought
// in line with the new bytes goes.  A side file that cannot be written only
// costs a warning.  Staging files of writers that died here go too.
void commit_upload(py::handle self, py::handle path_text, const Stored &s, Pending &p, SidePlan plan) {
    constexpr int kAttempts = 8;
    std::exception_ptr side_error;
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> now;
        side_error = nullptr;
        bool done = nogil([&] {
            kvb::Dir dir = s.base.sub(parent_of(s.rel));
            const std::string side = name_of(s.rel) + kMeta;
            std::vector<std::string> leftovers = dir.staging_here();
            std::unique_ptr<kvb::TempFile> side_tmp;
            if (plan.text) {
                try {
                    side_tmp = stage_side(dir, *plan.text);
                } catch (...) {
                    side_error = std::current_exception();
                }
            }
            kvb::DirLock lock(dir.fd(), /*exclusive=*/true);
            bool drop_side = bool(side_error);  // ours could not be staged: the one there is stale
            if (plan.refresh) {
                now = own_side(dir, side);
                if (now != plan.seen) {
                    if (attempt < kAttempts) return false;
                    side_tmp.reset();
                    drop_side = true;
                }
            }
            p.data.commit(name_of(p.rel));
            if (side_tmp) {
                try {
                    side_tmp->commit(side);
                } catch (...) {
                    side_error = std::current_exception();
                    drop_side = true;
                }
            }
            try {
                if (drop_side && dir.kind(side) == kvb::Kind::File) dir.unlink(side);
            } catch (...) {
                if (!side_error) side_error = std::current_exception();
            }
            try {
                std::vector<std::string> gone;
                dir.remove_dead_staging(leftovers, std::numeric_limits<double>::infinity(),
                                        /*unknown_is_dead=*/false, gone);
            } catch (...) {
                // housekeeping only: cleanup_temp_files reports what stays
            }
            return true;
        });
        if (done) break;
        plan = side_refresh(self, path_text, std::move(now), p.rel, p.data.digest);
    }
    if (side_error) {
        try {
            std::rethrow_exception(side_error);
        } catch (...) {
            py::str err = current_error();
            log(self, "warning", join_text({py::str("Failed to save metadata for "), path_text, py::str(": "), err}));
        }
    }
}

}  // namespace local
