// Construction, connection test, the confinement entry point and the raw
// scrambling transform.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace local {

namespace {

// The default is used only when the key is absent. A key present with the value None keeps None.
py::object get(py::dict cfg, const char *key, py::object def) {
    return cfg.contains(key) ? py::object(cfg[key]) : def;
}

// config may be None. Settings are read from self.config after the base class __init__ has run,
// not from the argument. The base directory and any missing parents are created with kDirMode,
// relative to the working directory when base_path is relative.
void init(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    korvane::super_attr(handles().provider_cls, self, "__init__")(config);
    self.attr("logger") = korvane::imp("korvane_ai.utils.logger").attr("get_logger")("korvane_ai.utils.disk_backend");
    py::dict cfg = self.attr("config");
    self.attr("base_path") = handles().path_cls(get(cfg, "base_path", py::str("./storage")));
    self.attr("enable_compression") = get(cfg, "enable_compression", py::bool_(false));
    self.attr("enable_encryption") = get(cfg, "enable_encryption", py::bool_(false));
    self.attr("encryption_key") = get(cfg, "encryption_key", py::none());
    self.attr("chunk_size") = get(cfg, "chunk_size", py::int_(8192));
    std::string base = fs_path_bytes(self.attr("base_path"));
    nogil([&] { kvb::make_dirs(kvb::make_absolute(base), kDirMode); return 0; });
}

py::object connect(py::object self) {
    try {
        std::string base = fs_path_bytes(self.attr("base_path"));
        nogil([&] {
            // Relative to the base's handle, no link followed: a planted link must not
            // turn the probe into a write elsewhere.
            kvb::Dir dir = kvb::Dir::open_path(kvb::make_absolute(base));
            const std::string name = ".storage_test";
            // O_TRUNC lets a leftover probe file from an earlier test be reused. The write and a
            // checked close must both succeed before the file is removed.
            kvb::Fd fd = dir.open(name, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
            kvb::write_all(fd.get(), "test", 4, dir.shown_of(name));
            fd.close_checked(dir.shown_of(name));
            dir.unlink(name);
            return 0;
        });
        return py::bool_(true);
    } catch (...) {
        py::str err = current_error();
        log(self, "error", join_text({py::str("Local storage connection test failed: "), err}));
        return py::bool_(false);
    }
}

py::object resolve_path_method(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    // stored already refuses '..', places outside the base and the base itself.
    Stored s = stored(self, path);
    // No link may lie on the part of the path that exists.
    nogil([&] {
        kvb::Dir parent = s.base.sub_if(parent_of(s.rel));
        // sub_if opens the intermediate folders relative to the base. Here the last component is
        // checked as well, so a link as the final name raises EscapeError.
        if (parent && parent.kind(name_of(s.rel)) == kvb::Kind::Link) throw kvb::EscapeError(s.rel);
        return 0;
    });
    // Returns the path as stored under the base, turned into a pathlib.Path; it is not resolved
    // further.
    return handles().path_cls(fs_decode(s.path()));
}

}  // namespace

void init_provider(py::module_, py::dict &ns) {
    ns["__doc__"] =
        "Storage provider over a directory of the local file system.\n\n"
        "Every stored path is confined to the base directory: '..' parts, places outside it, symbolic links\n"
        "below it (never followed) and the base directory itself are refused.  Each file operation is done\n"
        "relative to an open handle of the base directory, so a folder swapped for a link between a check and\n"
        "a use cannot redirect it.  Stored files are created with mode 0600, folders with 0700.  With compression and/or scrambling on,\n"
        "a file uploaded as NAME is stored as NAME.gz, NAME.enc or NAME.gz.enc and found again as NAME.\n"
        "Side files NAME.metadata.json carry the caller's metadata and the SHA-256 of the stored bytes; an upload\n"
        "puts a stored file and its side file in as one, so a crash or power loss at any moment leaves both at\n"
        "their old or both at their new version (a half-done pair is completed or undone by the next operation).\n\n"
        "The keyed scrambling switched on by enable_encryption is an XOR with a repeating key, not encryption:\n"
        "it protects neither secrecy nor integrity.";
    def(ns, "__init__", "self, config=None", "self, config", py::cpp_function(&init),
        "Build the provider from its settings map and create the base directory.");
    def(ns, "connect", "self", "self", py::cpp_function(&connect),
        "Test that the base directory can be written to; True or False.");
    // An empty call string matches these lambdas, which take no arguments, so self is not passed
    // on to them.
    def(ns, "disconnect", "self", "", py::cpp_function([]() { return true; }), "Nothing to close; answers True.");
    def(ns, "get_storage_type", "self", "", py::cpp_function([]() { return "local"; }), "Answers 'local'.");
    def(ns, "_resolve_path", "self, path", "self, path", py::cpp_function(&resolve_path_method),
        "The resolved location of a stored path inside the base directory, or StorageException.");
    def(ns, "_xor_encrypt_decrypt", "self, data, key", "self, data, key",
        py::cpp_function(&korvane::bytework::xor_method),
        "Keyed scrambling of one block: byte i XOR key byte (i mod len(key)); its own inverse.\n"
        "Scrambling is not encryption: it protects neither the secrecy nor the integrity of the stored bytes.");
}

}  // namespace local
