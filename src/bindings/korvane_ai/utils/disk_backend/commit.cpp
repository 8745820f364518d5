// How an upload puts its bytes and side file in: the side file decided under
// the folder's exclusive lock and both renamed in as one pair, so the two always
// agree, after a crash too.
#include "local.hpp"
#include <cxxabi.h>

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

bool pending_for(const kvb::Dir &dir, const std::string &rel) {
    for (const auto &side : side_files(rel)) {
        std::string key = name_of(side);
        key.resize(key.size() - std::string(kMeta).size());
        if (kvb::pair_pending(dir, key)) return true;
    }
    // A delete asked for by one of the name's stored-file names (x.gz of x) is recorded under that name.
    for (const char *sfx : {kGz, kEnc, kGzEnc}) {
        if (kvb::pair_pending(dir, name_of(rel) + sfx)) return true;
    }
    return false;
}

void settle_pending(const Stored &s) {
    // The name and each folder on its way: a delete of a folder that a dead writer
    // left decided must not leave what lies below it readable, nor take an
    // upload made into it afterwards.
    std::string prefix;
    for (std::size_t at = 0; at <= s.rel.size();) {
        std::size_t end = s.rel.find('/', at);
        if (end == std::string::npos) end = s.rel.size();
        prefix = s.rel.substr(0, end);
        try {
            kvb::Dir dir = s.base.sub_if(parent_of(prefix));
            if (!dir) return;
            if (pending_for(dir, prefix)) {
                kvb::DirLock lock(dir.fd(), /*exclusive=*/true);
                kvb::settle_pairs(dir, pair_layout());
            }
        } catch (abi::__forced_unwind &) {
            throw;  // a thread ended at exit: no clean-up here
        } catch (...) {
            // what cannot be settled stays as it is: the lookup that follows reports what it finds
        }
        at = end + 1;
    }
}

SidePlan side_refresh(py::handle self, py::handle path_text, const Stored &s, std::optional<std::string> seen,
                      const std::string &stored_rel, const std::string &digest) {
    // Its members stay, but it must not keep the checksum of bytes that are no longer stored.
    SidePlan plan;
    plan.refresh = true;
    plan.seen = std::move(seen);
    if (!plan.seen) return plan;
    // One whose bytes are gone (left by a delete that died before it) describes
    // another upload, its owner's metadata included: it goes instead.
    std::string claim = side_claim(*plan.seen);
    if (!claim.empty() && nogil([&] {
            kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
            return !dir || dir.kind(claim) == kvb::Kind::Missing;
        })) {
        plan.orphan = true;
        return plan;
    }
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
    return side_refresh(self, path_text, s, std::move(seen), stored_rel, digest);
}

// Puts the stored file and its new side file (when there is one) into place
// as one pair (bytes/pairs.hpp) while readers of the directory are held off, so
// a reader, or a crash at any moment, pairs each version of the bytes with its
// own checksum.  Pairs that dead writers left unfinished here are settled
// first.  The side file is decided under that lock: a refresh made from a side
// file that another upload or a delete has replaced meanwhile is made again, and
// a side file that cannot be brought in line with the new bytes goes.  A side
// file that cannot be written only costs a warning.  Staging files of writers
// that died here go too.
void commit_upload(py::handle self, py::handle path_text, const Stored &s, Pending &p, SidePlan plan) {
    constexpr int kAttempts = 8;
    std::exception_ptr side_error;
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> now;
        side_error = nullptr;
        bool done = nogil([&] {
            kvb::Dir dir = s.base.sub(parent_of(s.rel));
            const std::string name = name_of(s.rel), side = name + kMeta;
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
            kvb::settle_pairs(dir, pair_layout());
            // Ours could not be staged, or the one there describes bytes that are gone: it goes.
            bool drop_side = bool(side_error) || plan.orphan;
            if (plan.refresh) {
                now = own_side(dir, side);
                if (now != plan.seen) {
                    if (attempt < kAttempts) return false;
                    side_tmp.reset();
                    drop_side = true;
                }
            }
            if (side_tmp) {
                side_error = kvb::commit_pair(dir, pair_layout(), name, std::size_t(p.form), *p.data.file, *side_tmp);
            } else {
                kvb::commit_alone(dir, name_of(p.rel), *p.data.file, drop_side ? side : std::string());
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
        plan = side_refresh(self, path_text, s, std::move(now), p.rel, p.data.digest);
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
