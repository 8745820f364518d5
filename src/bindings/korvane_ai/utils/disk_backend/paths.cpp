// Confinement of stored paths, stored-form lookup and small shared helpers.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"

namespace local {

// A function-local static, zero-initialised and shared by every source file of the module.
// module.cpp fills it once at import.
Handles &handles() {
    static Handles h{};
    return h;
}

// The four stored forms, with the exact name first, plus the side-file suffix. These are the pairs
// that settle_pairs and sweep_staging treat as one unit.
const kvb::PairLayout &pair_layout() {
    static const kvb::PairLayout layout{{"", kGz, kEnc, kGzEnc}, kMeta};
    return layout;
}

// True for names the store uses for its own staging, pending and record files. Each prefix is
// matched only at the start of the last path component: rfind with position 0 is a prefix test.
bool reserved_name(const std::string &rel) {
    std::string name = name_of(rel);
    for (const char *prefix : {kvb::kStagingPrefix, ".kvnew", ".kvmeta-", ".kvdrop-"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return kvb::is_pending_name(name);
}

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc) {
    ns[name] = korvane::class_def("korvane_ai.utils.disk_backend", "LocalStorageProvider", name, params, call,
                                  std::move(impl), doc);
}

void rethrow_core() {
    // Must be called inside a catch block. Escape and checksum errors become StorageException;
    // every other exception goes to the shared bytework mapping.
    try {
        throw;
    } catch (const kvb::EscapeError &e) {
        raise_storage(join_text({py::str("Path outside storage directory: "), fs_decode(e.path)}));
    } catch (const kvb::ChecksumError &e) {
        raise_storage(py::str(e.what()));
    } catch (...) {
        korvane::bytework::rethrow_core();
    }
}

void raise_storage(py::handle message) {
    korvane::raise_instance(handles().storage_exception, handles().storage_exception(message));
}

void log(py::handle self, const char *level, py::handle message) { korvane::log_via(self, level, message); }

// Also only valid inside a catch block; it returns the active exception as text. An IoError is
// rendered as the str of an OSError built from its errno, message and decoded path.
py::str current_error() {
    try {
        throw;
    } catch (const kvb::EscapeError &e) {
        return join_text({py::str("Path outside storage directory: "), fs_decode(e.path)});
    } catch (const kvb::IoError &e) {
        return py::str(py::handle(PyExc_OSError)(e.code, e.what(), fs_decode(e.path)));
    } catch (...) {
        return korvane::handled_error_text();
    }
}

void raise_value(const char *message) {
    // Sets the Python error before throwing, so pybind11 passes ValueError on unchanged.
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

std::string resolved_base(py::handle self) {
    std::string base = fs_path_bytes(self.attr("base_path"));
    return nogil([&] { return kvb::resolve_path(kvb::make_absolute(base)); });
}

std::string parent_of(const std::string &rel) {
    std::string parent, name;
    kvb::split_last(rel, parent, name);
    return parent;
}

std::string name_of(const std::string &rel) {
    std::string parent, name;
    kvb::split_last(rel, parent, name);
    return name;
}

namespace {

[[noreturn]] void outside(py::handle shown) {
    raise_storage(join_text({py::str("Path outside storage directory: "), shown}));
}

// `abs` (clean, without its leading '/') below `base` (an absolute path): the
// remainder, whole components only.
bool below(const std::string &abs, const std::string &base, std::string &rel) {
    std::string b;
    if (!kvb::clean_relative(base, b)) return false;
    if (b.empty()) {
        rel = abs;
        return true;
    }
    if (abs == b) {
        rel.clear();
        return true;
    }
    // Matches whole components only. Example: with base "/srv/st", "srv/st/a/b" gives "a/b", but
    // "srv/stx" fails because the next character must be '/'. A base of "/" cleans to empty, and
    // every path lies below it.
    if (abs.size() > b.size() && abs.compare(0, b.size(), b) == 0 && abs[b.size()] == '/') {
        rel = abs.substr(b.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

Stored stored_raw(py::handle self, const std::string &raw, py::handle shown, bool allow_root) {
    // '..' is refused before any file-system access. Relative names are then taken as cleaned,
    // below the base.
    if (kvb::has_parent_ref(raw)) outside(shown);
    std::string base_cfg = fs_path_bytes(self.attr("base_path"));
    Stored s;
    bool inside = true;
    nogil([&] {
        std::string base_abs = kvb::make_absolute(base_cfg);
        s.base_real = kvb::resolve_path(base_abs);
        std::string clean;
        kvb::clean_relative(raw, clean);
        if (!raw.empty() && raw[0] == '/') {
            // An absolute name must lie below the base, as resolved or as configured.
            inside = below(clean, s.base_real, s.rel) || below(clean, base_abs, s.rel);
        } else {
            s.rel = clean;
        }
        // The base is opened only for a path that lies inside; every later operation works
        // relative to this handle.
        if (inside) s.base = kvb::Dir::open_path(base_abs);
        return 0;
    });
    if (!inside) outside(shown);
    // An empty remainder is the base directory itself, accepted only when allow_root is set.
    if (s.rel.empty() && !allow_root) {
        raise_storage(join_text({py::str("Path refers to the storage directory itself: "), py::repr(shown)}));
    }
    return s;
}

Stored stored(py::handle self, py::handle path, bool allow_root) {
    return stored_raw(self, fs_encode(path), path, allow_root);
}

const char *suffix_of(Form f) {
    switch (f) {
        case Form::Gz: return kGz;
        case Form::Enc: return kEnc;
        case Form::GzEnc: return kGzEnc;
        default: return "";
    }
}

Form current_form(py::handle self) {
    bool comp = truthy(self.attr("enable_compression"));
    bool enc = truthy(self.attr("enable_encryption"));
    // Both switches on give GzEnc; the exact name is used only when both are off.
    return comp && enc ? Form::GzEnc : comp ? Form::Gz : enc ? Form::Enc : Form::Exact;
}

// Order of out.own: the current switches' form first, then the exact name, then GzEnc, Enc and Gz.
// A symbolic link at any candidate raises EscapeError instead of being looked through. The name's
// side file is read at most once, and only when a claim is needed.
Forms forms_of(const kvb::Dir &parent, const std::string &rel, Form first) {
    Forms out;
    const std::string name = name_of(rel), cur = suffix_of(first);
    auto kind = [&](const std::string &sfx) {
        kvb::Kind k = parent.kind(name + sfx);
        if (k == kvb::Kind::Link) throw kvb::EscapeError(rel + sfx);
        return k;
    };
    auto at = [&](Form f) { return Located{true, rel + suffix_of(f), f}; };
    bool claim_read = false;
    std::string claim;
    // A stored form is the name's own when its side file says so.
    auto claimed = [&](const std::string &file) {
        if (!claim_read) {
            std::optional<std::string> text = own_side(parent, name + kMeta);
            if (text) claim = side_claim(*text);
            claim_read = true;
        }
        return !claim.empty() && claim == file;
    };
    // Whether `file` is what an upload of another name writes under the current switches.
    auto anothers = [&](const std::string &file) {
        // Example: with current suffix ".gz", "x.gz" is what an upload of "x" writes, so it counts
        // as another's; "x" does not. With no current suffix, nothing counts as another's.
        return !cur.empty() && file.size() > cur.size() && ends_with(file, cur.c_str());
    };
    if (first != Form::Exact && kind(cur) != kvb::Kind::Missing) out.own.push_back(at(first));
    kvb::Kind exact = kind("");
    bool folder = false;
    if (exact == kvb::Kind::Dir) {
        folder = true;
    } else if (exact != kvb::Kind::Missing) {
        // An exact file whose name ends in the current suffix belongs to this name only when this
        // name's side file claims it.
        if (!anothers(name) || claimed(name)) {
            out.own.push_back(at(Form::Exact));
        } else {
            out.other = at(Form::Exact);  // asked for by its stored-file name
        }
    }
    for (Form f : {Form::GzEnc, Form::Enc, Form::Gz}) {
        if (f == first || kind(suffix_of(f)) != kvb::Kind::File) continue;
        // Another switch setting wrote it for this name, unless it is another
        // name's: what the current switches write for that name, or (in a plain
        // store, where every file is its own name's) any file its side file does
        // not claim.
        const std::string file = name + suffix_of(f);
        // Example: with current suffix ".enc" and name "x", "x.gz.enc" ends in ".enc". It is what
        // uploading "x.gz" writes, so it stays another's unless claimed.
        if (claimed(file) || (!cur.empty() && !anothers(file))) out.own.push_back(at(f));
    }
    // A folder of the name counts only when nothing is stored under the name itself.
    if (folder && out.own.empty()) out.other = at(Form::Exact);
    return out;
}

// Prefers the first own form, which is the current switches' form when it exists, over the other
// match. Located{} (not found) when the parent folder is missing.
Located locate(py::handle self, const Stored &s) {
    Form first = current_form(self);
    return nogil([&] {
        kvb::Dir parent = s.base.sub_if(parent_of(s.rel));
        if (!parent) return Located{};
        Forms f = forms_of(parent, s.rel, first);
        return f.own.empty() ? f.other : f.own.front();
    });
}

kvb::Codec codec_for(py::handle self, bool gzip, bool scramble) {
    return korvane::bytework::codec(self, gzip, scramble, handles().storage_exception,
                                    "The scrambling key (encryption_key) cannot be encoded as UTF-8");
}

}  // namespace local
