// Confinement of stored paths, stored-form lookup and small shared helpers.
#include "local.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"

#include <cstring>

namespace local {

Handles &handles() {
    static Handles h{};
    return h;
}

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc) {
    py::object f = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc,
                                       py::str("korvane_ai.utils.disk_backend"));
    f.attr("__qualname__") = std::string("LocalStorageProvider.") + name;
    ns[name] = f;
}

void rethrow_core() {
    try {
        throw;
    } catch (const kvb::EscapeError &e) {
        raise_storage(cat({py::str("Path outside storage directory: "), fs_text(e.path)}));
    } catch (const kvb::IoError &e) {
        py::object exc = py::handle(PyExc_OSError)(e.code, e.what(), fs_text(e.path));
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    } catch (const kvb::ChecksumError &e) {
        raise_storage(py::str(e.what()));
    } catch (const kvb::DataError &e) {
        korvane::raise(handles().bad_gzip, e.what());
    } catch (const std::invalid_argument &e) {
        raise_value(e.what());
    }
}

void raise_storage(py::handle message) {
    korvane::raise_instance(handles().storage_exception, handles().storage_exception(message));
}

py::str cat(std::initializer_list<py::handle> parts) {
    py::list l;
    for (auto p : parts) l.append(py::str(p));
    return py::str("").attr("join")(l);
}

void log(py::handle self, const char *level, py::handle message) {
    py::object logger = self.attr("logger");
    if (truthy(logger)) logger.attr(level)(message);
}

py::str current_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        return py::str(e.value());
    } catch (const kvb::EscapeError &e) {
        return cat({py::str("Path outside storage directory: "), fs_text(e.path)});
    } catch (const kvb::IoError &e) {
        return py::str(py::handle(PyExc_OSError)(e.code, e.what(), fs_text(e.path)));
    } catch (const std::exception &e) {
        PyObject *s = PyUnicode_DecodeUTF8(e.what(), Py_ssize_t(std::strlen(e.what())), "replace");
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    } catch (...) {
        return py::str("unknown error");
    }
}

void raise_value(const char *message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

std::string fs_bytes(py::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (b == nullptr) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), std::size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    if (out.find('\0') != std::string::npos) raise_value("embedded null byte");
    return out;
}

py::str fs_text(const std::string &raw) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(raw.data(), Py_ssize_t(raw.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string local_bytes(py::handle path) {
    py::object p = korvane::imp("os").attr("fspath")(path);
    if (PyBytes_Check(p.ptr())) {
        std::string out = p.cast<std::string>();
        if (out.find('\0') != std::string::npos) raise_value("embedded null byte");
        return out;
    }
    return fs_bytes(p);
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string resolved_base(py::handle self) {
    std::string base = local_bytes(self.attr("base_path"));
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
    raise_storage(cat({py::str("Path outside storage directory: "), shown}));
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
    if (abs.size() > b.size() && abs.compare(0, b.size(), b) == 0 && abs[b.size()] == '/') {
        rel = abs.substr(b.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

Stored stored_raw(py::handle self, const std::string &raw, py::handle shown, bool allow_root) {
    if (kvb::has_parent_ref(raw)) outside(shown);
    std::string base_cfg = local_bytes(self.attr("base_path"));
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
        if (inside) s.base = kvb::Dir::open_path(base_abs);
        return 0;
    });
    if (!inside) outside(shown);
    if (s.rel.empty() && !allow_root) {
        raise_storage(cat({py::str("Path refers to the storage directory itself: "), py::repr(shown)}));
    }
    return s;
}

Stored stored(py::handle self, py::handle path, bool allow_root) {
    return stored_raw(self, fs_bytes(path), path, allow_root);
}

static const char *suffix_of(Form f) {
    switch (f) {
        case Form::Gz: return kGz;
        case Form::Enc: return kEnc;
        case Form::GzEnc: return kGzEnc;
        default: return "";
    }
}

Located locate(py::handle self, const Stored &s) {
    bool comp = truthy(self.attr("enable_compression"));
    bool enc = truthy(self.attr("enable_encryption"));
    Form first = comp && enc ? Form::GzEnc : comp ? Form::Gz : enc ? Form::Enc : Form::Exact;
    return nogil([&] {
        Located out;
        kvb::Dir parent = s.base.sub_if(parent_of(s.rel));
        if (!parent) return out;
        std::string name = name_of(s.rel);
        Form order[] = {first, Form::Exact, Form::GzEnc, Form::Enc, Form::Gz};
        for (int i = 0; i < 5; ++i) {
            if (i > 0 && order[i] == first) continue;
            const char *sfx = suffix_of(order[i]);
            kvb::Kind k = parent.kind(name + sfx);
            if (k == kvb::Kind::Link) throw kvb::EscapeError(s.rel + sfx);
            if (k != kvb::Kind::Missing) {
                out.found = true;
                out.rel = s.rel + sfx;
                out.form = order[i];
                return out;
            }
        }
        return out;
    });
}

std::string key_bytes(py::handle self) {
    py::object k = self.attr("encryption_key");
    if (!truthy(k)) raise_storage(py::str("Encryption key not provided"));
    py::object text = PyUnicode_CheckExact(k.ptr()) ? k : py::str(k);
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (b == nullptr) {
        PyErr_Clear();  // the codec's message would quote part of the key
        raise_storage(py::str("The scrambling key (encryption_key) cannot be encoded as UTF-8"));
    }
    std::string out(PyBytes_AS_STRING(b), std::size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

std::size_t chunk_of(py::handle self) {
    py::object c = self.attr("chunk_size");
    // A zero chunk would store an empty file; None or a negative one is no size.
    if (!PyLong_CheckExact(c.ptr()) || PyObject_RichCompareBool(c.ptr(), py::int_(0).ptr(), Py_GT) != 1) {
        raise_value("chunk_size must be a positive integer");
    }
    std::size_t n = PyLong_AsSize_t(c.ptr());
    if (n == std::size_t(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return kvb::kNoChunk;
    }
    return n;
}

}  // namespace local
