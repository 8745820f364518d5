// The saver's local files: each save or load works in a folder of its own in
// this user's folder of the temporary folder, locked by its process for as long
// as it runs (bytes/workdir.hpp).  A folder whose process has gone is cleared
// by the next save or load; a save that died before it finished is first undone
// in its store, so no stored model is left with only some of its files.
#include "saver.hpp"
#include <cxxabi.h>

#include "korvane/bytework.hpp"
#include "korvane/textio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::saver {

std::string remote(py::object self, const std::string &id, const char *leaf) {
    return py::str(self.attr("prefix")).cast<std::string>() + "/" + id + "/" + leaf;
}

namespace {

// Which store an unfinished save went to; gone once the save is answered.
constexpr const char *kStoreFile = "store";

std::string file_in(const kvb::WorkDir &w, const char *leaf) { return w.path() + "/" + leaf; }

py::object path_of(const std::string &p) { return imp("os").attr("fsdecode")(py::bytes(p)); }

bool has_file(const std::string &p) { return ::access(p.c_str(), F_OK) == 0; }

void drop_stored(py::object storage, const std::string &rel) {
    if (py::hasattr(storage, "exists") && !truthy(storage.attr("exists")(rel))) return;
    if (py::hasattr(storage, "delete_file")) storage.attr("delete_file")(rel);
}

kvb::Dir work_area() {
    std::string tmp = py::bytes(imp("os").attr("fsencode")(imp("tempfile").attr("gettempdir")())).cast<std::string>();
    const std::string name = "korvane-models-" + std::to_string(::geteuid());
    return bytework::core_errors([&] {
        kvb::Dir area = kvb::Dir::open_path(tmp).make_dirs(name, 0700);
        struct stat st = kvb::fstat_checked(area.fd(), area.shown());
        // Another user's folder of that name is no place for our models.
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) throw kvb::IoError(EACCES, area.shown());
        return area;
    });
}

// The storage manager stands for its current provider.
py::object backing(py::object storage) {
    if (py::hasattr(storage, "providers") && py::hasattr(storage, "current_provider")) {
        py::object p = storage.attr("providers").attr("get")(storage.attr("current_provider"));
        if (!p.is_none()) return p;
    }
    return storage;
}

std::string store_key(py::object self, py::object storage) {
    py::object s = backing(storage);
    std::string where;
    for (const char *attr : {"base_path", "bucket_name", "root"}) {
        if (!py::hasattr(s, attr)) continue;
        py::object v = s.attr(attr);
        where = std::string(attr) + "=" +
                py::str(std::strcmp(attr, "bucket_name") == 0 ? v : imp("os.path").attr("abspath")(v)).cast<std::string>();
        break;
    }
    // A store that names no place is known to this process only.
    if (where.empty()) where = "object=" + std::to_string(::getpid()) + ":" + std::to_string(reinterpret_cast<std::uintptr_t>(s.ptr()));
    return py::str(py::type::of(s).attr("__qualname__")).cast<std::string>() + "\n" + where + "\n" +
           py::str(self.attr("prefix")).cast<std::string>();
}

}  // namespace

void undo_save(py::object self, py::object storage, const std::string &id) {
    // Metadata first: without it the model is not there for a load.
    for (const char *leaf : {"metadata.json", "model.bin"}) drop_stored(storage, remote(self, id, leaf));
    // The local store keeps a folder per model, with the staging files of an upload cut short.
    std::string folder = py::str(self.attr("prefix")).cast<std::string>() + "/" + id;
    py::object s = backing(storage);
    if (!py::hasattr(s, "get_storage_type") || !py::str(s.attr("get_storage_type")()).equal(py::str("local")) ||
        !py::hasattr(s, "base_path") || !py::hasattr(s, "delete_file"))
        return;
    py::object ospath = imp("os.path");
    if (truthy(ospath.attr("lexists")(ospath.attr("join")(s.attr("base_path"), py::str(folder))))) s.attr("delete_file")(folder);
}

namespace {

void sweep(py::object self, py::object storage, const kvb::Dir &area) {
    std::vector<kvb::WorkDir> dead;
    try {
        dead = kvb::WorkDir::claim_dead(area, "");
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        return;  // housekeeping only
    }
    std::string key;
    for (auto &w : dead) {
        try {
            if (w.name().rfind(kSavePrefix, 0) == 0 && has_file(file_in(w, kStoreFile))) {
                if (key.empty()) key = store_key(self, storage);
                py::object text = imp("pathlib").attr("Path")(path_of(file_in(w, kStoreFile))).attr("read_text")("utf-8");
                if (text.cast<std::string>() != key) {
                    // Another store's, undone by a save into that store; the copies are not needed for that.
                    for (const char *leaf : {"model.bin", "metadata.json"}) ::unlink(file_in(w, leaf).c_str());
                    w.release();
                    continue;
                }
                undo_save(self, storage, w.name().substr(std::strlen(kSavePrefix)));
            }
            w.remove();
        } catch (py::error_already_set &e) {
            w.release();  // tried again by the next sweep
            korvane::log_warning(self.attr("logger"), "Could not clear " + w.path() + ": " + py::str(e.value()).cast<std::string>());
        } catch (const std::exception &e) {
            w.release();
            korvane::log_warning(self.attr("logger"), "Could not clear " + w.path() + ": " + e.what());
        }
    }
}

}  // namespace

kvb::WorkDir begin(py::object self, py::object storage, const std::string &name, bool with_store) {
    kvb::Dir area = work_area();
    sweep(self, storage, area);
    return bytework::core_errors([&] {
        kvb::WorkDir w(area, name);
        if (with_store) {
            std::string key = store_key(self, storage);
            // Whole or absent: a save cut short before any upload has nothing to undo.
            py::object staged = path_of(file_in(w, ".store"));
            imp("pathlib").attr("Path")(staged).attr("write_text")(key, "utf-8");
            imp("os").attr("rename")(staged, path_of(file_in(w, kStoreFile)));
        }
        return w;
    });
}

void mark_done(const kvb::WorkDir &w) {
    imp("os").attr("unlink")(path_of(file_in(w, kStoreFile)));
}

void check_room(const kvb::WorkDir &w, const std::string &id, const char *leaf, long long size) {
    const std::string probe = file_in(w, ".room");
    int err = 0;
    {
        py::gil_scoped_release nogil;
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            err = errno;
        } else {
            static const char zeros[1 << 16] = {};
            long long left = size > 0 ? size : 1;
            while (left > 0 && err == 0) {
                ssize_t n = ::write(fd, zeros, static_cast<std::size_t>(std::min<long long>(left, sizeof zeros)));
                if (n < 0 && errno != EINTR) err = errno;
                if (n > 0) left -= n;
            }
            if (err == 0 && ::fdatasync(fd) != 0) err = errno;
            ::close(fd);
            ::unlink(probe.c_str());
        }
    }
    if (err == 0) return;
    std::string msg = "Stored model " + id + " could not be fetched: " + leaf + " (" + std::to_string(size) +
                      " bytes) does not fit in the temporary folder " + w.path() + ": " + std::strerror(err);
    py::object exc = py::handle(PyExc_OSError)(err, msg);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object local_file(const kvb::WorkDir &w, const char *leaf) { return path_of(file_in(w, leaf)); }

}  // namespace korvane::saver
