/*
 * Provides text helpers for operations that report problems instead of raising. They join message
 * parts, log through an object's logger, turn the error being handled into text, convert
 * file-system names, and mask credentials and queries in URLs. Each C API call that fails is
 * rethrown as py::error_already_set, so the pending Python error travels up unchanged.
 */
#include "korvane/textio.hpp"

#include "korvane/checks.hpp"
#include "korvane/pydef.hpp"

#include <cstring>

namespace korvane {

py::str join_text(std::initializer_list<py::handle> parts) {
    py::list l;
    for (auto p : parts) l.append(py::str(p));
    return py::str("").attr("join")(l);
}

bool truthy(py::handle o) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that error is already set and is
    // rethrown here.
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void log_via(py::handle obj, const char *level, py::handle message) {
    // The logger attribute must exist: a missing one raises AttributeError from attr(), while None
    // or another false value only skips the call.
    py::object logger = obj.attr("logger");
    if (truthy(logger)) logger.attr(level)(message);
}

py::str handled_error_text() {
    try {
        // Rethrowing the current exception lets the catch clauses below sort it by type, so this
        // only works inside a handler; with no exception being handled, a bare throw calls
        // std::terminate.
        throw;
    } catch (py::error_already_set &e) {
        return py::str(e.value());
    } catch (const std::exception &e) {
        // The "replace" handler turns bytes of what() that are not valid UTF-8 into U+FFFD instead
        // of failing.
        PyObject *s = PyUnicode_DecodeUTF8(e.what(), Py_ssize_t(std::strlen(e.what())), "replace");
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    } catch (...) {
        return py::str("unknown error");
    }
}

static void no_nul(const std::string &s) {
    if (s.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
}

std::string fs_encode(py::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (b == nullptr) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), std::size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    no_nul(out);
    return out;
}

py::str fs_decode(const std::string &raw) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(raw.data(), Py_ssize_t(raw.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string fs_path_bytes(py::handle path) {
    py::object p = imp("os").attr("fspath")(path);
    // os.fspath gives str or bytes; bytes are already the file-system form and only need the NUL
    // check, while str is encoded first.
    if (PyBytes_Check(p.ptr())) {
        std::string out = p.cast<std::string>();
        no_nul(out);
        return out;
    }
    return fs_encode(p);
}

py::object class_def(const char *module, const char *cls, const char *name, const std::string &params,
                     const std::string &call, py::object impl, const char *doc) {
    py::object f = python_def(name, params, call, std::move(impl), py::dict(), doc, py::str(module));
    f.attr("__qualname__") = std::string(cls) + "." + name;
    return f;
}

void require_path(py::handle p, const char *arg) {
    if (PyUnicode_CheckExact(p.ptr())) return;
    if (PyObject_IsInstance(p.ptr(), imp("os").attr("PathLike").ptr()) != 1) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_arg_type(arg, "str or os.PathLike", p);
    }
}

py::str redact_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return py::str(url);
    py::object parse = imp("urllib.parse");
    py::object parts;
    try {
        parts = parse.attr("urlsplit")(url);
    } catch (py::error_already_set &) {
        return py::str("<unparsable URL>");
    }
    std::string netloc = py::str(parts.attr("netloc")).cast<std::string>();
    auto at = netloc.rfind('@');
    if (at != std::string::npos) netloc = "***@" + netloc.substr(at + 1);
    py::str query = parts.attr("query");
    py::object q = py::len(query) > 0 ? py::object(py::str("***")) : py::object(query);
    py::str frag = parts.attr("fragment");
    py::object fragment = py::len(frag) > 0 ? py::object(py::str("***")) : py::object(frag);
    return py::str(parse.attr("urlunsplit")(
        py::make_tuple(parts.attr("scheme"), py::str(netloc), parts.attr("path"), q, fragment)));
}

py::str redact_urls_in(py::handle text) {
    // A scheme, "://" and everything up to whitespace, a quote or an angle bracket counts as one
    // URL; each match is rebuilt through redact_url.
    py::handle pattern = KORVANE_ONCE(imp("re").attr("compile")(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"<>]+)"));
    py::object repl = py::cpp_function([](py::object match) { return redact_url(match.attr("group")(0)); });
    py::object out = pattern.attr("sub")(repl, py::str(text));
    // HTTP libraries also quote the request target alone ("... with url: /m.bin?X-Amz-Signature=..."):
    // the query of a path is masked as well.
    return py::str(imp("re").attr("sub")(R"((/[^\s'"<>?#]*)\?[^\s'"<>()]+)", R"(\1?***)", out));
}

}  // namespace korvane
