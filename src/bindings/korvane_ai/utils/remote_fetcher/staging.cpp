// Downloads are written into held staging files of the cache directory and
// renamed to their model file name only when complete, so a killed download
// leaves no model file; the next download removes what it left.
#include "loader.hpp"
#include <cxxabi.h>

#include "bytes/beneath.hpp"

#include <limits>
#include <random>

namespace fetch {

namespace {

template <class F>
auto core(F &&f) -> decltype(f()) {
    return korvane::bytework::nogil(std::forward<F>(f), korvane::bytework::rethrow_core);
}

}  // namespace

Staging new_staging(py::handle self) {
    std::string dir = korvane::fs_path_bytes(self.attr("cache_dir"));
    return core([&] {
        kvb::Dir d = kvb::Dir::open_path(dir);
        try {
            kvb::DirLock lock(d.fd(), /*exclusive=*/true);
            std::vector<std::string> removed;
            d.remove_dead_staging(d.staging_here(), std::numeric_limits<double>::infinity(),
                                  /*unknown_is_dead=*/false, removed);
        } catch (const kvb::IoError &) {
            // housekeeping only: the next download tries again
        }
        return std::make_unique<kvb::TempFile>(d.fd(), dir, 0600);
    });
}

py::object writer(const kvb::TempFile &staged) {
    py::handle os = handles().os;
    return os.attr("fdopen")(os.attr("dup")(staged.fd()), "wb");
}

void write_chunk(const kvb::TempFile &staged, py::handle chunk) {
    Py_buffer view;
    if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    try {
        kvb::write_all(staged.fd(), view.buf, std::size_t(view.len), staged.path());
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        PyBuffer_Release(&view);
        korvane::bytework::rethrow_core();
    }
    PyBuffer_Release(&view);
}

py::object publish(py::handle self, kvb::TempFile &staged) {
    // The names the platform's temporary files take: "tmp", 8 characters, the suffix.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
        std::string name = "tmp";
        for (int i = 0; i < 8; ++i) name += alphabet[rd() % (sizeof alphabet - 1)];
        name += ".models";
        try {
            core([&] { staged.commit_new(name); return 0; });
            return py::object(self.attr("cache_dir")) / py::str(name);
        } catch (py::error_already_set &e) {
            if (attempt >= 100 || !e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

void commit_as(kvb::TempFile &staged, py::handle name) {
    std::string n = korvane::fs_path_bytes(name);
    core([&] { staged.commit(n); return 0; });
}

}  // namespace fetch
