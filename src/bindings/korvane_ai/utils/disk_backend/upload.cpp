// upload_file and the upload routines: the stored form is written into a
// staging file beside its place, then committed (commit.cpp).
#include "local.hpp"

#include "bytes/fileio.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace local {

namespace {

[[noreturn]] void not_found(py::str message) {
    korvane::raise_instance(PyExc_FileNotFoundError, py::handle(PyExc_FileNotFoundError)(message));
}

bool plain(const kvb::Codec &c) { return !c.gzip && !c.scramble; }

// Names an upload may not store: the provider's own, and those whose side file
// (the longest name of a pair) the file system cannot hold.
void check_name(py::handle self, const Stored &s, py::handle remote_path) {
    const std::string name = name_of(s.rel);
    if (ends_with(name, kMeta)) {
        raise_storage(join_text({py::str("Stored names ending in .metadata.json are reserved for side files: "),
                                 remote_path}));
    }
    if (reserved_name(s.rel)) {
        raise_storage(join_text({py::str("Stored names beginning with .kvtmp-, .kvnew, .kvmeta- or .kvdrop- are "
                                          "reserved for the provider's own files: "),
                                 remote_path}));
    }
    long name_max = nogil([&] { return ::fpathconf(s.base.fd(), _PC_NAME_MAX); });
    if (name_max > 0 && name.size() + std::string(kMeta).size() > std::size_t(name_max)) {
        raise_storage(join_text({py::str("Stored name too long: its side file's name (the name + .metadata.json) "
                                          "would exceed the file system's limit of "),
                                 py::str(std::to_string(name_max)), py::str(" bytes: "), remote_path}));
    }
}

// `into_folder`: a plain copy onto an existing folder lands inside it (the
// internal routines); upload_file has already chosen the stored name.
Pending stage_as(py::handle self, const std::string &src, const Stored &s, bool gzip, bool scramble,
                 bool into_folder) {
    kvb::Codec c = codec_for(self, gzip, scramble);
    const int form = gzip && scramble ? 3 : gzip ? 1 : scramble ? 2 : 0;
    return nogil([&] {
        Pending p;
        p.rel = s.rel + pair_layout().data_suffixes[std::size_t(form)];
        p.form = form;
        kvb::Fd in = kvb::open_read(src);
        kvb::Dir dir = s.base.sub(parent_of(p.rel));
        std::string name = name_of(p.rel);
        kvb::Kind k = dir.kind(name);
        if (k == kvb::Kind::Link) throw kvb::EscapeError(p.rel);
        if (k == kvb::Kind::Dir && !(into_folder && plain(c))) throw kvb::IoError(EISDIR, dir.shown_of(name));
        if (k == kvb::Kind::Dir) {
            // A plain copy into an existing directory lands inside it under the source's name.
            dir = s.base.sub(p.rel);
            name = kvb::base_name(src);
            p.rel += "/" + name;
            p.form = -1;
        }
        kvb::Target t{dir.fd(), name, dir.shown_of(name), kFileMode, /*copy_mode=*/false, /*durable=*/true};
        p.data = kvb::store_staged(in.get(), src, t, c);
        return p;
    });
}

}  // namespace

py::object upload_routine(py::object self, py::object local_path, py::object remote_path, py::object metadata,
                          bool gzip, bool scramble) {
    korvane::require(metadata, korvane::Kind::Dict, "metadata", true);
    Stored s = stored_raw(self, fs_path_bytes(remote_path), remote_path);
    Pending p = stage_as(self, fs_path_bytes(local_path), s, gzip, scramble, /*into_folder=*/true);
    nogil([&] {
        p.data.commit(name_of(p.rel));
        p.data.file->sync_dir();
        return 0;
    });
    return py::bool_(true);
}

py::object upload_file(py::object self, py::object local_path, py::object remote_path, py::object metadata) {
    korvane::require_path(local_path, "local_path");
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require(metadata, korvane::Kind::Dict, "metadata", true);
    py::object shown = local_path;
    try {
        py::object lp = handles().path_cls(local_path);
        shown = lp;
        std::string src = fs_path_bytes(lp);
        if (kvb::kind_of(src) == kvb::Kind::Missing) {
            not_found(join_text({py::str("Local file not found: "), lp}));
        }
        Stored s = stored(self, remote_path);
        const bool gzip = truthy(self.attr("enable_compression")), scramble = truthy(self.attr("enable_encryption"));
        nogil([&] { settle_pending(s); return 0; });
        if (!gzip && !scramble && nogil([&] {
                kvb::Dir dir = s.base.sub_if(parent_of(s.rel));
                return dir && dir.kind(name_of(s.rel)) == kvb::Kind::Dir;
            })) {
            // A plain copy onto a folder lands inside it under the source's name: a
            // stored name of its own, which goes in as that name's pair.
            s.rel += "/" + kvb::base_name(src);
        }
        check_name(self, s, remote_path);
        nogil([&] { s.base.make_dirs(parent_of(s.rel), kDirMode); return 0; });
        Pending p = stage_as(self, src, s, gzip, scramble, /*into_folder=*/false);
        commit_upload(self, remote_path, s, p, side_plan(self, remote_path, s, metadata, p.rel, p.data.digest));
        log(self, "info", join_text({py::str("Successfully uploaded "), lp, py::str(" to "), remote_path}));
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error",
            join_text({py::str("Failed to upload "), shown, py::str(" to "), remote_path, py::str(": "), err}));
        return py::bool_(false);
    }
}

}  // namespace local
