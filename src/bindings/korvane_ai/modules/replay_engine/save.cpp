// Results to disk: a fresh file beside the target, renamed into place.
#include "engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

[[noreturn]] void os_error(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

}  // namespace

void write_replacing(py::handle filepath, const std::string &bytes) {
    py::object os = korvane::imp("os");
    const std::string target = py::bytes(os.attr("fsencode")(filepath)).cast<std::string>();
    if (target.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // mkstemp: a new random name opened with O_CREAT | O_EXCL, mode 0600, so a
    // link planted beside the target is never followed.
    std::string tmpl = (slash == std::string::npos ? "" : dir) + "." + name + ".XXXXXX";
    int err = 0;
    {
        py::gil_scoped_release nogil;
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            err = errno;
        } else {
            for (size_t done = 0; done < bytes.size() && err == 0;) {
                const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (w < 0 && errno != EINTR) err = errno;
                if (w > 0) done += static_cast<size_t>(w);
            }
            // A file replaced in place keeps its permissions; a new one stays private.
            struct stat st {};
            if (err == 0 && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::fchmod(fd, st.st_mode & 07777) != 0)
                err = errno;
            if (err == 0 && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && err == 0) err = errno;
            if (err == 0 && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
            if (err != 0) ::unlink(tmpl.c_str());
        }
    }
    if (err != 0) os_error(err, filepath);
}

}  // namespace engine
