// Construction, connection with the bucket test and creation, disconnection,
// the storage type and the bucket information; shared helpers.
#include "s3.hpp"

#include "korvane/process.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"

namespace s3b {

// A function-local static, value-initialized on the first call and shared by every caller in the
// process; the helpers below read their classes and modules from it.
Handles &handles() {
    static Handles h{};
    return h;
}

// Stores the method that class_def builds for S3StorageProvider in ns under name.
void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc) {
    ns[name] = korvane::class_def(kModule, "S3StorageProvider", name, params, call, std::move(impl), doc);
}

// False before connect, after disconnect, or when the bucket check failed; in a forked child,
// client() first replaces an inherited client with a fresh one.
bool ready(py::handle self) {
    return !client(self).is_none() && korvane::truthy(self.attr("bucket_exists"));
}

// Example: with s3_endpoint set, a log line says "MinIO"; without it, it says the name the caller
// passed.
const char *service(py::handle self, const char *other) {
    return korvane::truthy(self.attr("endpoint_url")) ? "MinIO" : other;
}

py::object bucket(py::handle self) { return self.attr("bucket_name"); }

bool is_client_error(py::error_already_set &e) { return e.matches(handles().client_error); }

// Reads the botocore error response; a missing Error or Code yields "". Example: head_bucket on a
// missing bucket gives "404".
std::string error_code(py::error_already_set &e) {
    py::object response = e.value().attr("response");
    py::object err = response.attr("get")("Error", py::dict());
    return py::str(err.attr("get")("Code", "")).cast<std::string>();
}

// Raises an instance of the module's storage exception carrying message.
void raise_storage(py::handle message) {
    korvane::raise_instance(handles().storage_exception, handles().storage_exception(message));
}

void log(py::handle self, const char *level, py::handle message) { korvane::log_via(self, level, message); }

std::string key_bytes(py::handle self) {
    return korvane::bytework::scramble_key(self, handles().storage_exception, kUnencodableKey);
}

kvb::Codec codec_for(py::handle self, bool gzip, bool scramble) {
    return korvane::bytework::codec(self, gzip, scramble, handles().storage_exception, kUnencodableKey);
}

namespace {

// A key present in config wins even when its value is None or empty; only an absent key takes def.
// Example: s3_endpoint "" is stored as "", which the truthy checks then treat as no endpoint.
py::object setting(py::dict cfg, const char *key, py::object def) {
    return cfg.contains(key) ? py::object(cfg[key]) : def;
}

// The base __init__ runs first and sets config, then the logger replaces its None; the boto3 check
// raises after that, before any setting is read.
void init(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    korvane::super_attr(handles().provider_cls, self, "__init__")(config);
    self.attr("logger") = handles().module.attr("get_logger")(kModule);
    if (!korvane::truthy(handles().module.attr("BOTO3_AVAILABLE"))) {
        raise_storage(py::str("boto3 is required for S3 storage provider"));
    }
    // Read back from self, so this is the dict the base stored, not the argument.
    py::dict cfg = self.attr("config");
    self.attr("endpoint_url") = setting(cfg, "s3_endpoint", py::none());
    self.attr("bucket_name") = setting(cfg, "s3_bucket", py::str("korvane-models"));
    self.attr("region") = setting(cfg, "s3_region", py::str("us-east-1"));
    self.attr("access_key") = setting(cfg, "s3_access_key", py::none());
    self.attr("secret_key") = setting(cfg, "s3_secret_key", py::none());
    self.attr("use_ssl") = setting(cfg, "s3_use_ssl", py::bool_(true));
    self.attr("enable_compression") = setting(cfg, "enable_compression", py::bool_(false));
    self.attr("enable_encryption") = setting(cfg, "enable_encryption", py::bool_(false));
    self.attr("encryption_key") = setting(cfg, "encryption_key", py::none());
    self.attr("chunk_size") = setting(cfg, "chunk_size", py::int_(8192));
    // No client until connect(); ready() stays false until both this and bucket_exists are set.
    self.attr("s3_client") = py::none();
    self.attr("bucket_exists") = py::bool_(false);
    // Marks the instance as belonging to this process; owned_here compares against that mark in
    // client(), connect() and disconnect().
    korvane::own(self);
}

// A successful head_bucket answers True. A non-client error, or a client error whose code is
// neither 404 nor NoSuchBucket (e.g. 403), is logged and answers False; only a missing bucket goes
// on to creation.
py::object ensure_bucket(py::object self) {
    py::object client = s3b::client(self);
    py::object name = bucket(self);
    try {
        client.attr("head_bucket")(py::arg("Bucket") = name);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!is_client_error(e)) {
            py::str err(e.value());
            log(self, "error", korvane::join_text({py::str("Unexpected error checking bucket: "), err}));
            return py::bool_(false);
        }
        std::string code = error_code(e);
        py::str err(e.value());
        if (code != "404" && code != "NoSuchBucket") {
            log(self, "error", korvane::join_text({py::str("Error checking bucket "), name, py::str(": "), err}));
            return py::bool_(false);
        }
    }
    // A client error on creation is logged and answers False; any other error propagates to
    // connect's handler.
    try {
        py::object region = self.attr("region");
        // us-east-1 is the one region S3 refuses as a location constraint;
        // without a region the client's own applies.
        bool constrain = !korvane::truthy(self.attr("endpoint_url")) && korvane::truthy(region) &&
                         !region.equal(py::str("us-east-1"));
        if (constrain) {
            py::dict loc;
            loc["LocationConstraint"] = region;
            client.attr("create_bucket")(py::arg("Bucket") = name, py::arg("CreateBucketConfiguration") = loc);
        } else {
            client.attr("create_bucket")(py::arg("Bucket") = name);
        }
        log(self, "info", korvane::join_text({py::str("Created bucket: "), name}));
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!is_client_error(e)) throw;
        py::str err(e.value());
        log(self, "error", korvane::join_text({py::str("Failed to create bucket "), name, py::str(": "), err}));
        return py::bool_(false);
    }
}

// Builds a new client on each call, whether or not one exists; the bucket is then checked, and
// created if missing, before True is answered.
py::object connect(py::object self) {
    const Handles &h = handles();
    try {
        py::object made = make_client(self);
        if (!korvane::owned_here(self)) korvane::abandon(self.attr("s3_client"));  // a forked child's copy: kept
        self.attr("s3_client") = made;
        korvane::own(self);  // the client serves this process only
        // Called through the attribute, so a subclass override of _ensure_bucket_exists is used.
        py::object found = self.attr("_ensure_bucket_exists")();
        // s3_client stays set after a failed check, but ready() is false until a later connect
        // finds the bucket.
        self.attr("bucket_exists") = found;
        // A client without a usable bucket is no connection.
        if (!korvane::truthy(found)) return py::bool_(false);
        log(self, "info",
            korvane::join_text({py::str("Successfully connected to "), py::str(service(self, "AWS S3"))}));
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        py::str err(e.value());
        // Missing credentials and an unreachable endpoint are raised again as
        // StorageConnectionError; every other error is logged and answers False.
        if (e.matches(h.no_credentials_error) || e.matches(h.endpoint_connection_error)) {
            log(self, "error", korvane::join_text({py::str("S3/MinIO connection failed: "), err}));
            korvane::raise(h.storage_connection_error,
                           korvane::join_text({py::str("Failed to connect to S3/MinIO: "), err}).cast<std::string>());
        }
        log(self, "error", korvane::join_text({py::str("Unexpected error connecting to S3/MinIO: "), err}));
        return py::bool_(false);
    }
}

py::object disconnect(py::object self) {
    // Drops the client without closing it and clears bucket_exists, so ready() is false until the
    // next connect.
    if (!korvane::owned_here(self)) korvane::abandon(self.attr("s3_client"));  // a forked child's copy: kept
    self.attr("s3_client") = py::none();
    self.attr("bucket_exists") = py::bool_(false);
    return py::bool_(true);
}

// The store answers no LocationConstraint for a us-east-1 bucket, so an empty one falls back to
// the configured region. A failure of any type is logged and answers None.
py::object bucket_info(py::object self) {
    if (!ready(self)) return py::none();
    try {
        py::object client = s3b::client(self);
        py::object name = bucket(self);
        py::object loc = client.attr("get_bucket_location")(py::arg("Bucket") = name).attr("get")("LocationConstraint");
        py::object ver = client.attr("get_bucket_versioning")(py::arg("Bucket") = name).attr("get")("Status");
        py::dict info;
        info["bucket_name"] = name;
        info["region"] = korvane::truthy(loc) ? loc : py::object(self.attr("region"));
        info["versioning"] = ver;
        info["endpoint"] = self.attr("endpoint_url");
        // Called through the attribute, so a subclass's get_storage_type is what gets reported.
        info["storage_type"] = self.attr("get_storage_type")();
        return info;
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error", korvane::join_text({py::str("Failed to get bucket info: "), err}));
        return py::none();
    }
}

}  // namespace

// Registers construction, connection and bucket methods into the class namespace ns; the
// docstrings given here are what Python users see.
void init_connect(py::dict &ns) {
    def(ns, "__init__", "self, config=None", "self, config", py::cpp_function(&init),
        "Read the provider settings; no request is made until connect().");
    def(ns, "connect", "self", "self", py::cpp_function(&connect),
        "Make the client (credentials from the settings, else AWS_* / MINIO_* variables) and make sure the "
        "bucket exists, creating it when missing.  True when the bucket is usable.");
    def(ns, "disconnect", "self", "self", py::cpp_function(&disconnect), "Drop the client; answers True.");
    def(ns, "_ensure_bucket_exists", "self", "self", py::cpp_function(&ensure_bucket),
        "Test the bucket and create it when the store answers that it does not exist.");
    def(ns, "get_storage_type", "self", "self",
        py::cpp_function([](py::object self) { return korvane::truthy(self.attr("endpoint_url")) ? "minio" : "s3"; }),
        "'minio' with an endpoint, else 's3'.");
    def(ns, "get_bucket_info", "self", "self", py::cpp_function(&bucket_info),
        "bucket_name, region, versioning, endpoint and storage_type, or None when not connected.");
}

}  // namespace s3b
