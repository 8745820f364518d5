// download_file and the transfer routines (the uploads are in upload.cpp).  Stored forms are the
// requested name with ".gz", ".enc" or ".gz.enc" appended.
#include "local.hpp"

#include "bytes/fileio.hpp"

#include <fcntl.h>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace local {

namespace {

[[noreturn]] void not_found(py::str message) {
    korvane::raise_instance(PyExc_FileNotFoundError, py::handle(PyExc_FileNotFoundError)(message));
}

bool plain(const kvb::Codec &c) { return !c.gzip && !c.scramble; }

// Reads the open stored file `in` into the local file `dest` with the codec;
// verifies against `expected` when given.
void fetch_to(const Stored &s, const std::string &rel, int in, const std::string &dest, const kvb::Codec &c,
              const std::string &expected = {}) {
    nogil([&] {
        std::string target = dest;
        // A plain copy into an existing directory lands inside it under the stored name.
        if (plain(c) && kvb::kind_of(dest) == kvb::Kind::Dir) target = dest + "/" + name_of(rel);
        kvb::Dir dir = kvb::Dir::open_path(kvb::dir_of(target));
        kvb::Target t{dir.fd(), kvb::base_name(target), target, 0666, /*copy_mode=*/true};
        return kvb::fetch(in, s.base.shown_of(rel), t, c, expected);
    });
}

// The stored file `rel`, opened (O_NONBLOCK: a FIFO planted here must not hang).
kvb::Fd open_stored(const Stored &s, const std::string &rel) { return s.base.open(rel, O_RDONLY | O_NONBLOCK); }

// The internal routines decide by the stored name's own suffix.
py::object download_routine(py::object self, py::object remote_path, py::object local_path, bool gzip,
                            bool scramble) {
    std::string stored_name = fs_path_bytes(remote_path), dest = fs_path_bytes(local_path);
    kvb::Codec c;
    if (scramble) {
        c = codec_for(self, false, true);  // the key is checked even for a plain copy
        c.scramble = ends_with(stored_name, kEnc);
        c.gzip = gzip;
    } else {
        c.gzip = gzip && ends_with(stored_name, kGz);
    }
    Stored s = stored_raw(self, stored_name, remote_path);
    kvb::Fd in = nogil([&] { return open_stored(s, s.rel); });
    fetch_to(s, s.rel, in.get(), dest, c);
    return py::bool_(true);
}

kvb::Codec codec_of(py::handle self, const Located &loc) {
    kvb::Codec c;
    switch (loc.form) {
        case Form::Gz: return codec_for(self, true, false);
        case Form::Enc: return codec_for(self, false, true);
        case Form::GzEnc: return codec_for(self, true, true);
        case Form::Exact: {
            // A stored name asked for directly: the switches and its suffix decide.
            bool comp = truthy(self.attr("enable_compression")), enc = truthy(self.attr("enable_encryption"));
            if (enc) {
                c = codec_for(self, false, true);
                c.scramble = ends_with(loc.rel, kEnc);
                c.gzip = comp;
            } else {
                c.gzip = comp && ends_with(loc.rel, kGz);
            }
        }
    }
    return c;
}

py::object download_file(py::object self, py::object remote_path, py::object local_path) {
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require_path(local_path, "local_path");
    py::object shown = local_path;
    try {
        Stored s = stored(self, remote_path);
        py::object lp;
        std::string dest;
        for (int attempt = 1;; ++attempt) {
            nogil([&] { settle_pending(s); return 0; });
            Located loc = locate(self, s);
            if (!loc.found) {
                not_found(join_text({py::str("Remote file not found: "), remote_path}));
            }
            if (attempt == 1) {
                lp = handles().path_cls(local_path);
                shown = lp;
                dest = fs_path_bytes(lp);
                nogil([&] { kvb::make_dirs(kvb::dir_of(kvb::make_absolute(dest))); return 0; });
            }
            kvb::Codec c = codec_of(self, loc);
            // The side file and the bytes it describes are taken together, with
            // writers held off: an upload replaces both at once.
            std::optional<std::string> side;
            bool again = false, gone = false;
            kvb::Fd in = nogil([&] {
                kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
                if (!dir) {
                    gone = true;
                    return kvb::Fd();
                }
                kvb::DirLock lock(dir.fd(), /*exclusive=*/false);
                if (attempt < 3 && pending_for(dir, s.rel)) {
                    again = true;  // left by a writer that died since the check above
                    return kvb::Fd();
                }
                try {
                    side = read_side_text(s, s.rel);
                } catch (...) {
                    side.reset();  // an unreadable side file just means nothing to verify
                }
                kvb::Fd fd = s.base.open_if(loc.rel, O_RDONLY | O_NONBLOCK);
                gone = !fd;
                return fd;
            });
            if (again) continue;
            if (gone) {
                // Deleted since it was found: as if it had never been there.
                not_found(join_text({py::str("Remote file not found: "), remote_path}));
            }
            fetch_to(s, loc.rel, in.get(), dest, c, expected_checksum(side, loc.rel));
            break;
        }
        log(self, "info", join_text({py::str("Successfully downloaded "), remote_path, py::str(" to "), lp}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error",
            join_text({py::str("Failed to download "), remote_path, py::str(" to "), shown, py::str(": "), err}));
        return py::bool_(false);
    }
}

}  // namespace

void init_transfer(py::module_, py::dict &ns) {
    def(ns, "upload_file", "self, local_path, remote_path, metadata=None", "self, local_path, remote_path, metadata",
        py::cpp_function(&upload_file),
        "Store a local file under remote_path (as remote_path + '.gz', '.enc' or '.gz.enc' when compression "
        "and/or scrambling is on).  A non-empty metadata map is written to the side file with the SHA-256 of "
        "the stored bytes; the stored file and its side file go in as one, so a crash or power loss at any "
        "moment leaves both old or both new.  Names beginning with .kvtmp-, .kvnew, .kvmeta- or .kvdrop- are "
        "kept for the provider's own files, and a name whose side file's name is too long is refused.  True on success, False (logged) on any failure.");
    def(ns, "download_file", "self, remote_path, local_path", "self, remote_path, local_path",
        py::cpp_function(&download_file),
        "Write a stored file to local_path, found by the name it was uploaded under whatever its stored form, "
        "and verified against the side file's checksum when that covers it.  True on success, False (logged) "
        "on any failure; a failed download leaves local_path untouched.");
    struct Up {
        const char *name;
        bool gzip, scramble;
    };
    for (Up u : {Up{"_upload_plain", false, false}, Up{"_upload_with_compression", true, false},
                 Up{"_upload_with_encryption", false, true}, Up{"_upload_with_compression_and_encryption", true, true}}) {
        def(ns, u.name, "self, local_path, remote_path, metadata=None", "self, local_path, remote_path, metadata",
            py::cpp_function([u](py::object s, py::object l, py::object r, py::object md) {
                return upload_routine(s, l, r, md, u.gzip, u.scramble);
            }),
            "Internal transfer routine; remote_path is a resolved path.  Answers True or raises.");
    }
    for (Up u : {Up{"_download_plain", false, false}, Up{"_download_with_decompression", true, false},
                 Up{"_download_with_decryption", false, true},
                 Up{"_download_with_decompression_and_decryption", true, true}}) {
        def(ns, u.name, "self, remote_path, local_path", "self, remote_path, local_path",
            py::cpp_function([u](py::object s, py::object r, py::object l) {
                return download_routine(s, r, l, u.gzip, u.scramble);
            }),
            "Internal transfer routine; remote_path is the resolved stored file.  Answers True or raises.");
    }
}

}  // namespace local
