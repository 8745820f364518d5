// The files the monitor writes (its state, report and charts) are replaced,
// never rewritten in place: the bytes go to a locked staging file beside the
// target (bytes::TempFile), made durable and renamed over it, so the target is
// always the old or the new file, also after a kill or on a full disk.  Staging
// files whose writer died are removed by the next write into the folder.
#include "tracker.hpp"
#include <cxxabi.h>

#include "korvane/bytework.hpp"

#include "bytes/beneath.hpp"
#include "bytes/fileio.hpp"

#include <sys/stat.h>

#include <limits>
#include <vector>

namespace tracker {

namespace kvb = korvane::core::bytes;

namespace {

std::string fs_bytes(py::handle path) {
    return py::bytes(korvane::imp("os").attr("fsencode")(path)).cast<std::string>();
}

void clear_dead_staging(const kvb::Dir &dir) {
    try {
        std::vector<std::string> leftovers = dir.staging_here(), gone;
        if (leftovers.empty()) return;
        kvb::DirLock lock(dir.fd(), /*exclusive=*/true);
        dir.remove_dead_staging(leftovers, std::numeric_limits<double>::infinity(), /*unknown_is_dead=*/false, gone);
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        // housekeeping only: a later write tries again
    }
}

}  // namespace

void replace_file(py::object path, const std::function<void(int fd, const std::string &shown)> &write) {
    py::object ospath = korvane::imp("os.path");
    // A link stays a link: the file it points to is the one replaced.
    py::object target = py::bool_(ospath.attr("islink")(path)) ? ospath.attr("realpath")(path) : path;
    py::object folder = ospath.attr("dirname")(target);
    std::string dir = fs_bytes(folder), name = fs_bytes(ospath.attr("basename")(target));
    if (dir.empty()) dir = ".";
    korvane::bytework::core_errors([&] {
        kvb::Dir d = kvb::Dir::open_path(dir);
        clear_dead_staging(d);
        kvb::TempFile tmp(d.fd(), dir, 0666);
        write(tmp.fd(), tmp.path());
        // Keep the permissions of the file being replaced.
        struct stat st {};
        if (d.stat(name, st) && S_ISREG(st.st_mode) && ::fchmod(tmp.fd(), st.st_mode & 07777) != 0)
            throw kvb::IoError(errno, tmp.path());
        tmp.sync();
        tmp.commit(name);
        tmp.sync_dir();
    });
}

void replace_file(py::object path, const std::string &data) {
    replace_file(path, [&](int fd, const std::string &shown) {
        py::gil_scoped_release nogil;
        kvb::write_all(fd, data.data(), data.size(), shown);
    });
}

}  // namespace tracker
