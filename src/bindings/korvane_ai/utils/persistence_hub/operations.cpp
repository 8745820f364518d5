// The seven operations forwarded to the current provider or to a named one.
#include "hub.hpp"

namespace hub {

namespace {

// Only upload_file and download_file come here. They log the provider name asked for, or the
// current name when none was given, and answer False; the other operations return their fallback
// without logging.
py::object missing(py::handle self, py::handle provider) {
    py::object name = korvane::truthy(provider) ? py::reinterpret_borrow<py::object>(provider)
                                                : py::object(self.attr("current_provider"));
    log(self, "error", korvane::join_text({py::str("Storage provider '"), name, py::str("' not available")}));
    return py::bool_(false);
}

// Runs before the lookup, so a provider argument of the wrong type raises before any provider is
// touched.
void check_provider(py::handle provider) { korvane::require(provider, korvane::Kind::Str, "provider", true); }

// The provider's answer must be exactly `kind` (or None).
py::object checked(py::object answer, korvane::Kind kind) {
    // An exact type check: a provider answering a tuple to list_files raises TypeError here
    // instead of passing it on.
    if (answer.is_none() || korvane::is_exact(answer, kind)) return answer;
    // %.200s caps the reported type name at 200 characters.
    PyErr_Format(PyExc_TypeError, "Expected %s or None from the provider, got %.200s", korvane::kind_name(kind),
                 Py_TYPE(answer.ptr())->tp_name);
    // PyErr_Format has already set the TypeError; error_already_set carries it out to the Python
    // caller.
    throw py::error_already_set();
}

py::object upload_file(py::object self, py::object local_path, py::object remote_path, py::object provider,
                       py::object metadata) {
    korvane::require_path(local_path, "local_path");
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    check_provider(provider);
    korvane::require(metadata, korvane::Kind::Dict, "metadata", true);
    // An empty or None provider selects the current one, which may itself be unregistered; both
    // cases end in missing().
    py::object p = find_provider(self, provider);
    if (p.is_none()) return missing(self, provider);
    // metadata is passed positionally even when it is None.
    return p.attr("upload_file")(local_path, remote_path, metadata);
}

// Same order as upload_file: validate, look up, then log and answer False when nothing is found.
py::object download_file(py::object self, py::object remote_path, py::object local_path, py::object provider) {
    korvane::require(remote_path, korvane::Kind::Str, "remote_path");
    korvane::require_path(local_path, "local_path");
    check_provider(provider);
    py::object p = find_provider(self, provider);
    if (p.is_none()) return missing(self, provider);
    return p.attr("download_file")(remote_path, local_path);
}

// One-argument operations that answer quietly when no provider is found.
py::object forward(py::object self, const char *op, const char *arg, py::object value, py::object provider,
                   py::object fallback) {
    // Every argument is checked before the lookup, so a bad value raises even when no provider
    // would be found.
    korvane::require(value, korvane::Kind::Str, arg);
    check_provider(provider);
    py::object p = find_provider(self, provider);
    // No provider found: the fallback is returned as it is, with no log entry.
    if (p.is_none()) return fallback;
    return p.attr(op)(value);
}

}  // namespace

// Each entry becomes a StorageManager method through def, with the given parameter list and the
// call forwarded to the C++ function.
void init_operations(py::dict &ns) {
    def(ns, "upload_file", "self, local_path, remote_path, provider=None, metadata=None",
        "self, local_path, remote_path, provider, metadata", py::cpp_function(&upload_file),
        "Store a local file through the named (else the current) provider.");
    def(ns, "download_file", "self, remote_path, local_path, provider=None", "self, remote_path, local_path, provider",
        py::cpp_function(&download_file), "Fetch a stored file through the named (else the current) provider.");
    def(ns, "delete_file", "self, path, provider=None", "self, path, provider",
        py::cpp_function([](py::object s, py::object path, py::object prov) {
            return forward(s, "delete_file", "path", path, prov, py::bool_(false));
        }),
        "Delete a stored file; False when no provider is found.");
    def(ns, "exists", "self, path, provider=None", "self, path, provider",
        py::cpp_function([](py::object s, py::object path, py::object prov) {
            return forward(s, "exists", "path", path, prov, py::bool_(false));
        }),
        "Whether a file is stored under path; False when no provider is found.");
    def(ns, "list_files", "self, prefix='', provider=None", "self, prefix, provider",
        py::cpp_function([](py::object s, py::object prefix, py::object prov) {
            // checked also sees the fallback; an empty list passes, so only a provider's own
            // answer can fail the check.
            return checked(forward(s, "list_files", "prefix", prefix, prov, py::list()), korvane::Kind::List);
        }),
        "Stored paths under prefix; an empty list when no provider is found.");
    def(ns, "get_file_info", "self, path, provider=None", "self, path, provider",
        py::cpp_function([](py::object s, py::object path, py::object prov) {
            return checked(forward(s, "get_file_info", "path", path, prov, py::none()), korvane::Kind::Dict);
        }),
        "Information on a stored file, or None.");
    def(ns, "create_directory", "self, path, provider=None", "self, path, provider",
        py::cpp_function([](py::object s, py::object path, py::object prov) {
            return forward(s, "create_directory", "path", path, prov, py::bool_(false));
        }),
        "Create a directory; False when no provider is found.");
}

}  // namespace hub
