// The storage contract: the abstract provider base, the storage manager's
// settings record and the storage exception family.  All are ordinary Python
// classes (abc.ABC, a dataclass, Exception subclasses) so providers written in
// Python or C++ derive from them and handlers match them.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

namespace {

using korvane::python_def;

// Builds a Python-level function around impl from the parameter text and the call text, belonging
// to module m, then sets __qualname__ to Class.name so reprs and tracebacks show it as a method of
// that class.
py::object method_def(py::module_ m, const char *cls, const char *name, const std::string &params,
                      const std::string &call, py::object impl, const char *doc) {
    py::object f = python_def(name, params, call, std::move(impl), py::dict(), doc, m.attr("__name__"));
    f.attr("__qualname__") = std::string(cls) + "." + name;
    return f;
}

// An abstract operation whose own body, reached through super(), answers None.
py::object abstract_op(py::module_ m, const char *name, const std::string &params, const char *doc) {
    // Accepts any arguments and answers None, so a subclass calling super().connect() and the like
    // gets None rather than an error.
    py::object none = py::cpp_function([](py::args) { return py::none(); });
    py::object f = method_def(m, "StorageProvider", name, params, "", none, doc);
    // ABCMeta collects functions carrying this flag into __abstractmethods__, so a subclass that
    // does not override every such operation cannot be instantiated.
    f.attr("__isabstractmethod__") = true;
    return f;
}

// None and an empty dict are both replaced by a fresh dict; a non-empty dict is stored as given.
void provider_init(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    if (config.is_none() || py::len(config) == 0) config = py::dict();
    self.attr("config") = config;
    // Stays None until set_logger is called.
    self.attr("logger") = py::none();
}

// Settings with their defaults, in field order after provider/base_path/options.
struct Setting {
    const char *name;
    // A factory rather than a value, so each call yields a new default object.
    py::object (*def)();
};
// Each entry becomes a dataclass field and a key that config_init looks up in options; the order
// here is the field order, and so the order of the repr and of equality comparison.
const Setting kSettings[] = {
    {"s3_endpoint", [] { return py::object(py::none()); }},
    {"s3_bucket", [] { return py::object(py::str("korvane-models")); }},
    {"s3_access_key", [] { return py::object(py::none()); }},
    {"s3_secret_key", [] { return py::object(py::none()); }},
    {"s3_region", [] { return py::object(py::str("us-east-1")); }},
    {"s3_use_ssl", [] { return py::object(py::bool_(true)); }},
    {"azure_connection_string", [] { return py::object(py::none()); }},
    {"azure_container", [] { return py::object(py::str("korvane-models")); }},
    {"gcs_project", [] { return py::object(py::none()); }},
    {"gcs_bucket", [] { return py::object(py::str("korvane-models")); }},
    {"enable_compression", [] { return py::object(py::bool_(false)); }},
    {"enable_encryption", [] { return py::object(py::bool_(false)); }},
    {"encryption_key", [] { return py::object(py::none()); }},
    {"compression_level", [] { return py::object(py::int_(6)); }},
    {"chunk_size", [] { return py::object(py::int_(8192)); }},
    {"timeout", [] { return py::object(py::int_(300)); }},
    {"max_retries", [] { return py::object(py::int_(3)); }},
};

// Secrets stay out of the dataclass repr (and so out of logs that print it).
bool is_secret(const char *name) {
    std::string n = name;
    // Exact names only; a new secret setting has to be added here to stay out of the repr.
    return n == "s3_secret_key" || n == "encryption_key" || n == "azure_connection_string";
}

// Checks that provider and base_path are text, keeps the whole keyword dict as options, and copies
// each known setting out of it.
void config_init(py::object self, py::object provider, py::object base_path, py::dict options) {
    korvane::require(provider, korvane::Kind::Str, "provider");
    korvane::require(base_path, korvane::Kind::Str, "base_path");
    self.attr("provider") = provider;
    self.attr("base_path") = base_path;
    self.attr("options") = options;
    for (const auto &s : kSettings) {
        // Example: StorageConfig(s3_bucket="b", foo=1) gives s3_bucket "b", s3_region "us-east-1"
        // from its default, and foo only inside options.
        self.attr(s.name) = options.contains(s.name) ? py::object(options[s.name]) : s.def();
    }
}

void init_exceptions(py::module_ m) {
    py::dict d1;
    d1["__doc__"] = "Base exception for storage operations.";
    // The base derives from Exception and each class below derives from the base, so one except
    // StorageException catches all four.
    py::object base = korvane::exception_class(m, "StorageException", py::make_tuple(py::handle(PyExc_Exception)), d1);
    const char *subs[][2] = {{"StorageConnectionError", "Exception raised when storage connection fails."},
                             {"StorageOperationError", "Exception raised when a storage operation fails."},
                             {"StorageNotFoundError", "Exception raised when a file is not found in storage."}};
    for (auto &s : subs) {
        py::dict d;
        d["__doc__"] = s[1];
        korvane::exception_class(m, s[0], py::make_tuple(base), d);
    }
}

void init_provider(py::module_ m) {
    py::dict ns;
    ns["__doc__"] = "Abstract base class for storage providers.";
    // The Python signature defaults config to None; the call text passes both names positionally
    // to provider_init.
    ns["__init__"] = method_def(m, "StorageProvider", "__init__", "self, config=None", "self, config",
                                py::cpp_function(&provider_init), "Store the settings map; no logger yet.");
    ns["connect"] = abstract_op(m, "connect", "self", "Open the backend; True on success.");
    ns["disconnect"] = abstract_op(m, "disconnect", "self", "Close the backend; True on success.");
    ns["exists"] = abstract_op(m, "exists", "self, path", "Whether a stored file exists at path.");
    ns["upload_file"] = abstract_op(m, "upload_file", "self, local_path, remote_path, metadata=None",
                                    "Store a local file under remote_path; True on success.");
    ns["download_file"] = abstract_op(m, "download_file", "self, remote_path, local_path",
                                      "Copy a stored file to local_path; True on success.");
    ns["delete_file"] = abstract_op(m, "delete_file", "self, path", "Delete a stored file; True on success.");
    ns["list_files"] = abstract_op(m, "list_files", "self, prefix=''", "Stored file paths under prefix.");
    ns["get_file_info"] = abstract_op(m, "get_file_info", "self, path", "Information on a stored file, or None.");
    ns["create_directory"] = abstract_op(m, "create_directory", "self, path", "Create a directory; True on success.");
    ns["get_storage_type"] = abstract_op(m, "get_storage_type", "self", "The backend's type identifier.");
    ns["set_logger"] = method_def(m, "StorageProvider", "set_logger", "self, logger", "self, logger",
                                  py::cpp_function([](py::object self, py::object logger) {
                                      self.attr("logger") = logger;
                                  }),
                                  "Replace the provider's logger (None silences it).");
    // Deriving from abc.ABC gives the class ABCMeta, which is what makes the flagged operations
    // block instantiation.
    korvane::new_class(m, "StorageProvider", py::make_tuple(korvane::imp("abc").attr("ABC")), ns);
}

void init_config(py::module_ m) {
    py::object dc = korvane::imp("dataclasses");
    py::object field = dc.attr("field");
    py::object any = korvane::imp("typing").attr("Any");
    py::list fields;
    // provider and base_path keep their defaults in the field list; the signature in ns repeats
    // them, since that __init__ is what runs.
    fields.append(korvane::dc_field("provider", korvane::builtin("str"), py::str("local")));
    fields.append(korvane::dc_field("base_path", korvane::builtin("str"), py::str("./storage")));
    // options holds every further setting, secrets too: kept out of the repr.
    fields.append(py::make_tuple("options", korvane::builtin("dict"),
                                 field(py::arg("default_factory") = korvane::builtin("dict"), py::arg("repr") = false)));
    for (const auto &s : kSettings) {
        if (is_secret(s.name)) {
            // Secrets get their default through field() with repr off; the rest go through
            // dc_field with the default alone.
            fields.append(py::make_tuple(s.name, any, field(py::arg("default") = s.def(), py::arg("repr") = false)));
        } else {
            fields.append(korvane::dc_field(s.name, any, s.def()));
        }
    }
    py::dict ns;
    ns["__doc__"] =
        "Settings from which the storage manager configures its providers.\n\n"
        "enable_encryption and encryption_key switch on the providers' keyed scrambling (XOR with the\n"
        "repeated key).  Scrambling is not encryption: it protects neither the secrecy nor the integrity of the stored bytes.";
    // The **kwargs arrive as one dict in the call text and become config_init's options parameter.
    ns["__init__"] = method_def(m, "StorageConfig", "__init__", "self, provider='local', base_path='./storage', **kwargs",
                                "self, provider, base_path, kwargs", py::cpp_function(&config_init),
                                "provider and base_path are text; every further keyword is a setting.");
    py::dict kw;
    // With init off, the dataclass machinery adds no __init__ of its own; the one in ns runs,
    // while the fields still shape repr and equality.
    kw["init"] = false;
    korvane::make_dataclass(m, "StorageConfig", fields, ns, kw);
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Storage contract: StorageProvider, StorageConfig and the storage exceptions.";
    // Called in this order at import; none of the three reads what another defines.
    init_exceptions(m);
    init_provider(m);
    init_config(m);
}
