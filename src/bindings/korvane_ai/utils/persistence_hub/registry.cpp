// Construction, registration, the object-store eligibility rule, selection,
// connection and the provider descriptions.
#include "hub.hpp"

namespace hub {

// A function-local static, so every binding file sees the same handles; module init fills them
// before any StorageManager method can run.
Handles &handles() {
    static Handles h{};
    return h;
}

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc) {
    ns[name] = korvane::class_def(kModule, "StorageManager", name, params, call, std::move(impl), doc);
}

void log(py::handle self, const char *level, py::handle message) { korvane::log_via(self, level, message); }

// Example: with current_provider 'local', both None and '' look up 'local'. An unknown name gives
// None through dict.get instead of a KeyError.
py::object find_provider(py::handle self, py::handle name) {
    py::object n = korvane::truthy(name) ? py::reinterpret_borrow<py::object>(name)
                                         : py::object(self.attr("current_provider"));
    if (n.is_none()) return py::none();
    return self.attr("providers").attr("get")(n);
}

namespace {

py::object module_attr(const char *name) { return handles().module.attr(name); }

// None and any falsy value, such as an empty string, count as unset.
bool is_set(py::handle v) { return !v.is_none() && korvane::truthy(v); }

py::object compression_of(py::handle cfg) {
    py::object level = cfg.attr("compression_level");
    // Uses Python's > so any comparable level works: 6 gives True and 0 gives False. A level that
    // cannot be compared with 0, such as None, makes r -1 and raises TypeError.
    int r = PyObject_RichCompareBool(level.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return py::bool_(r == 1);
}

// The compression and scrambling settings every provider takes.
void add_codec_settings(py::dict &s, py::handle cfg) {
    s["enable_compression"] = compression_of(cfg);
    // These values are copied unchanged; only the compression flag is derived.
    for (const char *k : {"enable_encryption", "encryption_key", "chunk_size"}) s[k] = cfg.attr(k);
}

py::dict local_settings(py::handle cfg) {
    py::dict s;
    s["base_path"] = cfg.attr("base_path");
    add_codec_settings(s, cfg);
    return s;
}

py::dict s3_settings(py::handle cfg) {
    py::dict s;
    // Each object-store field is copied unchanged into the provider's settings.
    for (const char *k : {"s3_endpoint", "s3_bucket", "s3_region", "s3_access_key", "s3_secret_key", "s3_use_ssl"}) {
        s[k] = cfg.attr(k);
    }
    add_codec_settings(s, cfg);
    return s;
}

// The fallback local provider keeps whatever compression and scrambling the
// configuration asks for, so data meant to be scrambled is never stored in clear.
py::dict fallback_settings(py::handle cfg) {
    py::dict s;
    // A fixed relative path, resolved against the working directory, used instead of the
    // configured base_path.
    s["base_path"] = "./storage";
    // keep skips a key whose config attribute is missing (AttributeError) and lets any other error
    // through, so a partial config still yields a provider with the settings it has.
    auto keep = [&](const char *key, auto &&read) {
        try {
            s[key] = read();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
    };
    keep("enable_compression", [&] { return compression_of(cfg); });
    keep("enable_encryption", [&] { return py::object(cfg.attr("enable_encryption")); });
    keep("encryption_key", [&] { return py::object(cfg.attr("encryption_key")); });
    keep("chunk_size", [&] { return py::object(cfg.attr("chunk_size")); });
    return s;
}

// These attributes must exist before _initialize_providers runs, since that method logs through
// logger and fills providers and current_provider. A falsy config is replaced by StorageConfig().
void init(py::object self, py::object config) {
    self.attr("logger") = module_attr("get_logger")(kModule);
    self.attr("config") = korvane::truthy(config) ? config : py::object(module_attr("StorageConfig")());
    self.attr("providers") = py::dict();
    self.attr("current_provider") = py::none();
    self.attr("_initialize_providers")();
}

void initialize(py::object self) {
    // This is the same dict object as self.providers, so each entry added here is registered at
    // once, even if a later step fails.
    py::dict providers = self.attr("providers");
    try {
        py::object cfg = self.attr("config");
        providers["local"] = module_attr("LocalStorageProvider")(local_settings(cfg));
        // Called through self, so the instance's _can_initialize_s3 decides; an exception from it
        // goes to the handler below.
        if (korvane::truthy(self.attr("_can_initialize_s3")())) {
            providers["s3"] = module_attr("S3StorageProvider")(s3_settings(cfg));
        }
        py::object wanted = cfg.attr("provider");
        // Example: config.provider 's3' with no 's3' registered selects 'local'.
        self.attr("current_provider") = providers.contains(wanted) ? wanted : py::object(py::str("local"));
        log(self, "info", korvane::join_text({py::str("StorageManager initialized with providers: "),
                                              py::list(providers.attr("keys")())}));
        log(self, "info", korvane::join_text({py::str("Current provider: "), self.attr("current_provider")}));
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are handled; KeyboardInterrupt and other BaseException errors
        // propagate untouched.
        if (!e.matches(PyExc_Exception)) throw;
        py::str err(e.value());
        log(self, "error", korvane::join_text({py::str("Failed to initialize storage providers: "), err}));
        // A 'local' built before the failure is kept. The fallback is built only when that
        // construction itself failed, and a failure of the fallback propagates.
        if (!providers.contains("local")) {
            providers["local"] = module_attr("LocalStorageProvider")(fallback_settings(self.attr("config")));
        }
        // A name already selected before the failure, for example one selected before the log
        // calls raised, is left as it is.
        if (self.attr("current_provider").is_none()) self.attr("current_provider") = py::str("local");
    }
}

// Checks run in this order: boto3 importable, both config keys, the endpoint, then the
// environment. Example: no config keys, no endpoint, and both AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY set gives True; the same with an endpoint set gives False.
py::object can_initialize_s3(py::object self) {
    try {
        korvane::builtin("__import__")("boto3");
    } catch (py::error_already_set &e) {
        // ModuleNotFoundError is an ImportError subclass, so a missing boto3 lands here; other
        // import errors propagate.
        if (e.matches(PyExc_ImportError)) return py::bool_(false);
        throw;
    }
    py::object cfg = self.attr("config");
    if (is_set(cfg.attr("s3_access_key")) && is_set(cfg.attr("s3_secret_key"))) return py::bool_(true);
    // A custom endpoint without configured keys never falls back to the environment keys.
    if (is_set(cfg.attr("s3_endpoint"))) return py::bool_(false);
    py::object environ = handles().os.attr("environ");
    return py::bool_(is_set(environ.attr("get")("AWS_ACCESS_KEY_ID")) &&
                     is_set(environ.attr("get")("AWS_SECRET_ACCESS_KEY")));
}

bool flag(py::handle provider) {
    // A provider without a _connected attribute counts as not connected.
    py::object v = korvane::builtin("getattr")(provider, "_connected", py::bool_(false));
    return korvane::truthy(v);
}

py::object set_provider(py::object self, py::object name) {
    korvane::require(name, korvane::Kind::Str, "provider_name");
    py::dict providers = self.attr("providers");
    if (!providers.contains(name)) {
        log(self, "error", korvane::join_text({py::str("Storage provider '"), name, py::str("' not available")}));
        return py::bool_(false);
    }
    py::object p = providers[name];
    // connect is called only when the flag is false. set_provider sets the flag itself after a
    // truthy answer; a falsy answer leaves current_provider unchanged.
    if (!flag(p)) {
        if (!korvane::truthy(p.attr("connect")())) {
            log(self, "error", korvane::join_text({py::str("Failed to connect to provider '"), name, py::str("'")}));
            return py::bool_(false);
        }
        p.attr("_connected") = py::bool_(true);
    }
    self.attr("current_provider") = name;
    log(self, "info", korvane::join_text({py::str("Switched to storage provider: "), name}));
    return py::bool_(true);
}

py::object get_provider(py::object self, py::object name) {
    korvane::require(name, korvane::Kind::Str, "provider_name", true);
    return find_provider(self, name);
}

// Each provider is tried in dict order. A failing one is logged and recorded as False, and the
// loop goes on with the rest.
py::dict each_provider(py::object self, const char *op, const char *fail_text, bool connecting) {
    py::dict out;
    for (auto kv : py::dict(self.attr("providers"))) {
        py::object name = py::reinterpret_borrow<py::object>(kv.first), p = py::reinterpret_borrow<py::object>(kv.second);
        try {
            py::object r = p.attr(op)();
            out[name] = r;
            if (connecting) {
                // connect's answer becomes the flag as it is; disconnect resets the flag only on
                // providers that already carry it.
                p.attr("_connected") = r;
            } else if (korvane::builtin("hasattr")(p, "_connected").cast<bool>()) {
                p.attr("_connected") = py::bool_(false);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str err(e.value());
            log(self, "error", korvane::join_text({py::str(fail_text), name, py::str(": "), err}));
            out[name] = py::bool_(false);
            if (connecting) p.attr("_connected") = py::bool_(false);
        }
    }
    return out;
}

py::object connected_of(py::handle p) { return korvane::builtin("getattr")(p, "_connected", py::bool_(false)); }

py::dict provider_info(py::object self) {
    py::dict out;
    py::object has = korvane::builtin("hasattr");
    for (auto kv : py::dict(self.attr("providers"))) {
        py::dict info;
        info["type"] = kv.second.attr("get_storage_type")();
        info["connected"] = connected_of(kv.second);
        // available is always True for a registered provider.
        info["available"] = py::bool_(true);
        // bucket_name wins over base_path; a provider with neither gets only type, connected and
        // available.
        if (has(kv.second, "bucket_name").cast<bool>()) {
            info["bucket"] = kv.second.attr("bucket_name");
        } else if (has(kv.second, "base_path").cast<bool>()) {
            info["base_path"] = py::str(kv.second.attr("base_path"));
        }
        out[kv.first] = info;
    }
    return out;
}

py::object current_info(py::object self) {
    py::object name = self.attr("current_provider");
    // None and an empty name both mean there is no current provider.
    if (!korvane::truthy(name)) return py::none();
    // get_provider with no name resolves to the current provider, so a current name that is no
    // longer registered gives None.
    py::object p = self.attr("get_provider")();
    if (p.is_none()) return py::none();
    py::dict info;
    info["name"] = name;
    info["type"] = p.attr("get_storage_type")();
    info["connected"] = connected_of(p);
    return info;
}

}  // namespace

void init_registry(py::dict &ns) {
    def(ns, "__init__", "self, config=None", "self, config", py::cpp_function(&init),
        "Build the providers from a StorageConfig (the defaults when none); nothing is connected.");
    def(ns, "_initialize_providers", "self", "self", py::cpp_function(&initialize),
        "Register 'local' and, when eligible, 's3'; select the configured provider, else 'local'.");
    def(ns, "_can_initialize_s3", "self", "self", py::cpp_function(&can_initialize_s3),
        "boto3 importable and either both keys configured, or no endpoint and both AWS_* keys in the environment.");
    def(ns, "set_provider", "self, provider_name", "self, provider_name", py::cpp_function(&set_provider),
        "Make a registered provider current, connecting it first unless it is connected; True or False.");
    def(ns, "get_provider", "self, provider_name=None", "self, provider_name", py::cpp_function(&get_provider),
        "The provider registered under the name (the current one when no name is given), or None.");
    def(ns, "connect_all", "self", "self",
        py::cpp_function([](py::object s) { return each_provider(s, "connect", "Failed to connect to ", true); }),
        "Connect every provider; name -> result.");
    def(ns, "disconnect_all", "self", "self",
        py::cpp_function([](py::object s) { return each_provider(s, "disconnect", "Failed to disconnect from ", false); }),
        "Disconnect every provider; name -> result.");
    def(ns, "get_provider_info", "self", "self", py::cpp_function(&provider_info),
        "name -> type, connected, available and the bucket or base path of each provider.");
    def(ns, "get_current_provider_info", "self", "self", py::cpp_function(&current_info),
        "name, type and connected of the current provider, or None.");
}

}  // namespace hub
