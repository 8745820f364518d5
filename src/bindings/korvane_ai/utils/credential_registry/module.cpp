/*
 * Builds the extension module: it loads bcrypt and psycopg2, gets a logger named after the module,
 * lets init_users and init_keys fill one namespace dict with methods, and turns that dict into the
 * class APIKeyManager. Two handles, the logger and the class, are stored in globals that the other
 * files read through logger() and g_cls. The class is created only after both init calls have
 * filled the dict, and the module-level admin functions are added last.
 */
#include "registry.hpp"

#include "korvane/relimport.hpp"

namespace registry {

// Both handles are set once during module init and are only borrowed afterwards, so they must be
// set before any method or admin function runs.
py::handle g_logger, g_cls;

py::object logger() { return py::reinterpret_borrow<py::object>(g_logger); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

std::string first_line(py::error_already_set &e) {
    std::string t = korvane::error_text(e);
    // When the text has no newline, find returns npos and the whole text is kept.
    return t.substr(0, t.find('\n'));
}

// Encodes the key as UTF-8 and answers the 64-character lowercase hex SHA-256; storing and looking
// up both use it.
py::str key_hash(py::handle key) {
    return korvane::imp("hashlib").attr("sha256")(key.attr("encode")("utf-8")).attr("hexdigest")();
}

void def(py::module_ m, py::dict ns, const char *name, const char *params, const char *call, py::object impl,
         const char *doc) {
    // The implementation is wrapped as a Python function carrying the module's name and placed in
    // ns, which becomes the class namespace.
    ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, m.attr("__name__"));
}

}  // namespace registry

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "API key store (schema api): API users, hashed API keys with permissions and expiry.";
    // The store does not load without its libraries.
    m.attr("bcrypt") = py::module_::import("bcrypt");
    m.attr("psycopg2") = py::module_::import("psycopg2");
    py::object get_logger = korvane::import_names(m, 1, "logger", {"get_logger"})[0];
    m.attr("get_logger") = get_logger;
    py::object lg = get_logger(m.attr("__name__"));
    m.attr("logger") = lg;
    registry::g_logger = korvane::leak(lg);
    py::dict ns;
    ns["__doc__"] = "Manages API keys for the framework (only their SHA-256 is stored).";
    registry::init_users(m, ns);
    registry::init_keys(m, ns);
    registry::g_cls = korvane::leak(korvane::new_class(m, "APIKeyManager", py::make_tuple(), ns));
    registry::init_admin(m);
}
