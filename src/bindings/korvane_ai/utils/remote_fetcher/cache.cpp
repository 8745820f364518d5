// Construction, dispatch by scheme, and the cache: naming, lookup, expiry,
// filling, clearing and its description.
#include "loader.hpp"

namespace fetch {

// One shared instance, value-initialized on first call and returned by reference, so every source
// file reads the same handles.
Handles &handles() {
    static Handles h{};
    return h;
}

// params is the signature shown to callers with defaults, and call is the argument list forwarded
// to impl, as each registration pairs them.
void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc) {
    ns[name] = korvane::class_def(kModule, "URLModelLoader", name, params, call, std::move(impl), doc);
}

// Works for both a config's persistence section and the SimpleNamespace fallback, since both
// answer attribute access.
py::object setting(py::handle self, const char *name) { return self.attr("persistence_config").attr(name); }

py::object module_attr(const char *name) { return handles().module.attr(name); }

void fail(py::handle message) {
    py::handle exc = PyExc_Exception;
    korvane::raise_instance(exc, exc(message));
}

namespace {

void log(py::handle self, const char *level, py::handle message) { self.attr("logger").attr(level)(message); }

// Only an ImportError of the config module falls back to these defaults; any other error from it
// propagates. cache_expiry is in hours, since is_cache_expired multiplies it by 3600.
py::object default_settings() {
    try {
        return korvane::imp("korvane_ai.config").attr("PersistenceConfig")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::dict d;
    d["url_timeout"] = 300;
    d["url_retries"] = 3;
    d["url_chunk_size"] = 8192;
    d["cache_dir"] = "./cache";
    d["enable_cache"] = true;
    d["cache_expiry"] = 24;
    return korvane::imp("types").attr("SimpleNamespace")(**d);
}

// When config has a usable persistence section, that section replaces the defaults entirely. The
// logger and persistence_config are set before _init_cloud_clients, which logs and runs through
// the attribute, so an override applies.
void init(py::object self, py::object config) {
    self.attr("logger") = module_attr("get_logger")(kModule);
    self.attr("config") = config;
    bool section = !config.is_none() && korvane::truthy(config) &&
                   korvane::builtin("hasattr")(config, "persistence").cast<bool>();
    self.attr("persistence_config") = section ? py::object(config.attr("persistence")) : default_settings();
    py::object dir = handles().path_cls(setting(self, "cache_dir"));
    self.attr("cache_dir") = dir;
    dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    self.attr("_init_cloud_clients")();
}

// The name is the MD5 hex digest of the UTF-8 URL plus ".models", so one URL always maps to one
// file and any change to the text, such as a query string, gives another. usedforsecurity=False
// marks the hash as naming only.
py::object entry_path(py::handle self, py::handle url) {
    py::object digest = handles().hashlib.attr("md5")(py::reinterpret_borrow<py::object>(url).attr("encode")("utf-8"),
                                                      py::arg("usedforsecurity") = false).attr("hexdigest")();
    return py::object(self.attr("cache_dir")) / (digest + py::str(".models"));
}

py::object get_cached_path(py::object self, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    py::object p = entry_path(self, url);
    return p.attr("exists")().cast<bool>() ? p : py::none();
}

// Age comes from the file's mtime; the test is strict, so with cache_expiry 24 the limit is 86400
// seconds and a file exactly that old is still fresh. A missing path counts as expired.
py::object is_cache_expired(py::object self, py::object cached_path) {
    py::object p = handles().path_cls(cached_path);
    if (!p.attr("exists")().cast<bool>()) return py::bool_(true);
    py::object age = handles().time.attr("time")() - p.attr("stat")().attr("st_mtime");
    py::object limit = setting(self, "cache_expiry") * py::int_(3600);
    return py::bool_(age.attr("__gt__")(limit).cast<bool>());
}

// The download becomes the cache entry (a rename within the cache directory,
// so readers never see a half-written entry); answers the entry, or None.
py::object cache_file(py::object self, py::object file_path, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    try {
        py::object entry = entry_path(self, url);
        handles().os.attr("replace")(file_path, entry);
        log(self, "info", korvane::join_text({py::str("Cached model: "), entry}));
        return entry;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(self, "warning", korvane::join_text({py::str("Failed to cache file: "), py::str(e.value())}));
        return py::none();
    }
}

// A local path is answered before any cache lookup, and the scheme is checked only after the cache
// lookup, so a fresh entry is answered for any URL that has one. An expired entry falls through to
// a download that replaces it.
py::object load_model_from_url(py::object self, py::object url, py::object password) {
    korvane::require(url, korvane::Kind::Str, "url");
    korvane::require(password, korvane::Kind::Str, "password", true);
    py::object parts = handles().urlsplit(url);
    std::string scheme = py::str(parts.attr("scheme")).cast<std::string>();
    if (scheme.empty() || scheme == "file") {
        py::object local = url.attr("replace")("file://", "");
        if (handles().os.attr("path").attr("exists")(local).cast<bool>()) return py::str(handles().path_cls(local));
        py::str msg = korvane::join_text({py::str("Local file not found: "), url});
        korvane::raise_instance(PyExc_FileNotFoundError, py::handle(PyExc_FileNotFoundError)(msg));
    }
    if (korvane::truthy(setting(self, "enable_cache"))) {
        py::object cached = self.attr("_get_cached_path")(url);
        if (!cached.is_none() && cached.attr("exists")().cast<bool>()) {
            if (!korvane::truthy(self.attr("_is_cache_expired")(cached))) {
                log(self, "info", korvane::join_text({py::str("Using cached model: "), cached}));
                return py::str(cached);
            }
            log(self, "info", py::str("Cache expired, downloading fresh copy"));
        }
    }
    using Fetch = Staging (*)(py::object, py::object);
    struct Road {
        Fetch fetch;
        const char *success;
    };
    // Each scheme maps to its fetcher and success text; any other scheme leaves fetch null, which
    // raises ValueError below.
    const Road road = scheme == "http" || scheme == "https" ? Road{&fetch_http, "Successfully downloaded model to: "}
                      : scheme == "s3"    ? Road{&fetch_s3, "Successfully downloaded model from S3 to: "}
                      : scheme == "gs"    ? Road{&fetch_gcs, "Successfully downloaded model from GCS to: "}
                      : scheme == "azure" ? Road{&fetch_azure, "Successfully downloaded model from Azure to: "}
                                          : Road{nullptr, nullptr};
    if (road.fetch == nullptr) {
        py::str msg = korvane::join_text({py::str("Unsupported URL scheme: "), parts.attr("scheme")});
        korvane::raise_instance(PyExc_ValueError, py::handle(PyExc_ValueError)(msg));
    }
    // The download goes to a staging file first; with caching on, commit_as renames it to the
    // entry name.
    Staging staged = road.fetch(self, url);
    py::object answer;
    if (korvane::truthy(setting(self, "enable_cache"))) {
        // Complete downloads become the cache entry in one rename: a killed
        // download leaves no file of a model name behind.
        try {
            py::object entry = entry_path(self, url);
            commit_as(*staged, py::object(entry.attr("name")));
            log(self, "info", korvane::join_text({py::str("Cached model: "), entry}));
            answer = entry;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(self, "warning", korvane::join_text({py::str("Failed to cache file: "), py::str(e.value())}));
        }
    }
    // A default py::object is null and tests false, so publish runs when caching is off or
    // committing failed, giving the staged file a path of its own.
    if (!answer) answer = publish(self, *staged);
    log(self, "info", korvane::join_text({py::str(road.success), answer}));
    return py::str(answer);
}

// The glob is not recursive, so only *.models files directly in cache_dir are listed.
py::list cache_files(py::handle self) {
    py::list out;
    for (py::handle p : py::object(self.attr("cache_dir")).attr("glob")("*.models")) {
        out.append(p);
    }
    return out;
}

// The first failing unlink stops the loop; files removed before it stay removed, and the failure
// is logged, not raised.
void clear_cache(py::object self) {
    try {
        for (py::handle p : cache_files(self)) p.attr("unlink")();
        log(self, "info", py::str("Cache cleared successfully"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(self, "error", korvane::join_text({py::str("Failed to clear cache: "), py::str(e.value())}));
    }
}

// No error is caught here, so a file removed between the glob and its stat raises. total_size_mb
// uses true division: 3145728 bytes gives 3.0.
py::dict cache_info(py::object self) {
    py::list files = cache_files(self);
    py::object total = py::int_(0);
    py::list names;
    for (py::handle p : files) {
        total = total + p.attr("stat")().attr("st_size");
        names.append(p.attr("name"));
    }
    py::dict info;
    info["cache_dir"] = py::str(self.attr("cache_dir"));
    info["file_count"] = py::int_(py::len(files));
    info["total_size_bytes"] = total;
    info["total_size_mb"] = total / py::int_(1048576);
    info["files"] = names;
    return info;
}

}  // namespace

// Each entry passes its signature with defaults and the plain argument list that def forwards to
// the C++ function.
void init_cache(py::dict &ns) {
    def(ns, "__init__", "self, config=None", "self, config", py::cpp_function(&init),
        "Read the persistence settings (config.persistence, else the defaults) and create the cache directory.");
    def(ns, "load_model_from_url", "self, url, password=None", "self, url, password",
        py::cpp_function(&load_model_from_url),
        "Local path of the model named by url: a local path as is, else the cached or freshly fetched file "
        "(http, https, s3, gs, azure).  password is accepted for encrypted models and not used.");
    def(ns, "_get_cached_path", "self, url", "self, url", py::cpp_function(&get_cached_path),
        "The cache entry of url when it exists, else None.");
    def(ns, "_is_cache_expired", "self, cached_path", "self, cached_path", py::cpp_function(&is_cache_expired),
        "True when the entry is missing or older than cache_expiry hours.");
    def(ns, "_cache_file", "self, file_path, url", "self, file_path, url", py::cpp_function(&cache_file),
        "Make a downloaded file the cache entry of url; answers the entry (None, logged, on failure).");
    def(ns, "clear_cache", "self", "self", py::cpp_function(&clear_cache), "Delete every *.models file of the cache.");
    def(ns, "get_cache_info", "self", "self", py::cpp_function(&cache_info),
        "cache_dir, file_count, total_size_bytes, total_size_mb and files of the cache directory.");
}

}  // namespace fetch
