// The facade's storage object: a storage manager holding a local provider when
// the configured storage type is "local" (the default), else an object-storage
// provider; a local provider at ./models when either cannot be built.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

struct StorageKey {
    const char *key, *attr, *env, *def;  // def null => None
};

const StorageKey kKeys[] = {
    {"storage_type", "type", "STORAGE_TYPE", "local"},
    {"s3_bucket", "s3_bucket", "S3_BUCKET", nullptr},
    {"s3_region", "s3_region", "S3_REGION", nullptr},
    {"s3_prefix", "s3_prefix", "S3_PREFIX", "models"},
    {"local_path", "local_path", "LOCAL_MODEL_PATH", "./models"},
    {"aws_access_key_id", "aws_access_key_id", "AWS_ACCESS_KEY_ID", nullptr},
    {"aws_secret_access_key", "aws_secret_access_key", "AWS_SECRET_ACCESS_KEY", nullptr},
    {"aws_session_token", "aws_session_token", "AWS_SESSION_TOKEN", nullptr},
};

py::object def_of(const StorageKey &k) { return k.def ? py::object(py::str(k.def)) : py::object(py::none()); }

py::dict storage_config(py::object config) {
    py::dict out;
    if (truthy(config) && has_attr(config, "storage")) {
        py::object section = config.attr("storage");
        for (const StorageKey &k : kKeys) out[k.key] = attr_or(section, k.attr, def_of(k));
    } else {
        for (const StorageKey &k : kKeys) out[k.key] = env_get(k.env, def_of(k));
    }
    return out;
}

// The provider reads its keys as s3_access_key / s3_secret_key; the facade's
// own names for them reach it as the attributes it connects with.
void pass_credentials(py::object provider, py::dict settings) {
    const char *pairs[][2] = {{"aws_access_key_id", "access_key"}, {"aws_secret_access_key", "secret_key"}};
    for (auto &p : pairs) {
        py::object value = settings[p[0]];
        if (truthy(value) && has_attr(provider, p[1]) && !truthy(provider.attr(p[1]))) provider.attr(p[1]) = value;
    }
}

// A storage manager whose current provider is a local one on `base`, stored in
// the slot before the provider is registered and selected.  Compression and
// scrambling are off: the configuration's storage section has no such settings.
void local_manager(py::object self, py::object base) {
    py::object Local = import_from("utils.disk_backend", "LocalStorageProvider");
    py::object Manager = import_from("utils.persistence_hub", "StorageManager");
    py::object Config = import_from("utils.backend_contract", "StorageConfig");
    py::dict settings;
    settings["base_path"] = base;
    settings["enable_compression"] = false;
    settings["enable_encryption"] = false;
    py::object provider = Local(settings);
    // The manager's own settings match the provider's, so it creates no
    // directory of its own (its default is ./storage) and compresses nothing.
    py::dict options;
    options["compression_level"] = 0;
    py::object manager = Manager(Config("local", base, **options));
    self.attr("persistence_hub") = manager;
    if (has_attr(manager, "add_provider")) {
        manager.attr("add_provider")("local", provider);
    } else {
        manager.attr("providers")["local"] = provider;
    }
    if (has_attr(manager, "set_current_provider")) {
        manager.attr("set_current_provider")("local");
    } else if (!truthy(manager.attr("set_provider")("local"))) {
        throw py::value_error("local storage provider could not be selected");
    }
}

// The path as text, "./models" read as "models", as the fallback names it.
py::object path_text(py::object path) { return py::str(imp("pathlib").attr("Path")(path)); }

// A storage type of "local" in any letter case (as the database switch is
// read); surrounding blanks are not trimmed, and anything but text is not local.
bool names_local(py::handle type) {
    return PyUnicode_Check(type.ptr()) && type.attr("lower")().equal(py::str("local"));
}

void local_fallback(py::object self) {
    py::object logger = logger_of(self);
    py::object err = catch_exception([&] {
        local_manager(self, path_text(py::str("./models")));
        log_info(logger, "Using local storage fallback");
    });
    if (err.is_none()) return;
    if (is_instance_of(err, PyExc_ImportError)) {
        log_warning(logger, "Local storage modules not available: " + text(err));
    } else {
        log_error(logger, "Failed to initialize local storage fallback: " + text(err));
    }
    self.attr("persistence_hub") = py::none();
}

void initialize_storage(py::object self) {
    py::object config = self.attr("config");
    py::object logger = logger_of(self);
    if (truthy(config) && has_attr(config, "enable_storage") && !truthy(config.attr("enable_storage"))) {
        log_info(logger, "Storage manager disabled by configuration");
        self.attr("persistence_hub") = py::none();
        return;
    }
    py::object err = catch_exception([&] {
        // The storage manager's module loads this one too, so the import
        // comes first on either road.
        py::object S3 = import_from("utils.bucket_backend", "S3StorageProvider");
        py::dict settings = storage_config(config);
        if (names_local(settings["storage_type"])) {
            py::object path = settings["local_path"];
            // A manager left in the slot by a failure here is replaced by the fallback.
            local_manager(self, path_text(path));
            log_info(logger, "Using local storage at " + text(path));
        } else {
            py::object provider = S3(settings);
            pass_credentials(provider, settings);
            self.attr("persistence_hub") = provider;
        }
        log_info(logger, "Storage manager initialized successfully");
    });
    if (err.is_none()) return;
    if (is_instance_of(err, PyExc_ImportError)) {
        log_warning(logger, "Storage manager modules not available: " + text(err));
        self.attr("persistence_hub") = py::none();
        return;
    }
    log_error(logger, "Failed to initialize storage manager: " + text(err));
    local_fallback(self);
}

}  // namespace

void add_storage_setup(py::dict ns) {
    ns["_initialize_persistence_hub"] =
        def("_initialize_persistence_hub", "self", "self", py::cpp_function(&initialize_storage),
            "Build the storage object: local storage when the storage type is \"local\", else an\n"
            "object-storage provider; a local fallback when that fails, else None.");
}

}  // namespace korvane::conductor
