// Cloud store fetchers: S3, Google Cloud Storage and Azure Blob Storage, each
// into a staging file of the cache directory that goes again on failure.
#include "loader.hpp"

#include "korvane/process.hpp"

namespace fetch {

namespace {

void debug(py::handle self, py::handle message) { self.attr("logger").attr("debug")(message); }
void info(py::handle self, py::handle message) { self.attr("logger").attr("info")(message); }

bool flag(const char *name) { return korvane::truthy(module_attr(name)); }

py::object strip_slashes(py::handle path) { return py::reinterpret_borrow<py::object>(path).attr("lstrip")("/"); }

// The clients as the constructor makes them; None when one cannot be made.
py::object make_s3(py::handle self) {
    if (!flag("BOTO3_AVAILABLE")) return py::none();
    try {
        return module_attr("boto3").attr("client")("s3");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        debug(self, korvane::join_text({py::str("S3 client not available: "), py::str(e.value())}));
        return py::none();
    }
}

py::object make_gcs(py::handle self) {
    if (!flag("GOOGLE_CLOUD_AVAILABLE")) return py::none();
    try {
        return module_attr("storage").attr("Client")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        debug(self, korvane::join_text({py::str("Google Cloud Storage client not available: "), py::str(e.value())}));
        return py::none();
    }
}

void init_clients(py::object self) {
    if (!korvane::owned_here(self)) {  // a forked child's copies: kept, never used
        korvane::abandon(py::getattr(self, "s3_client", py::none()));
        korvane::abandon(py::getattr(self, "gcs_client", py::none()));
    }
    self.attr("s3_client") = py::none();
    self.attr("gcs_client") = py::none();
    self.attr("azure_client") = py::none();
    self.attr("s3_client") = make_s3(self);
    self.attr("gcs_client") = make_gcs(self);
    korvane::own(self);  // the clients serve this process only
}

// A client serves the process that made it: its connection pool keeps the
// sockets of its requests open, and a forked child sending on one would mix
// its requests into the parent's.  The child's first use makes clients of its
// own, as the constructor does (a client set to None stays None); the
// inherited ones are kept referenced, never used.
py::object client(py::handle self, const char *name) {
    if (!korvane::owned_here(self)) {
        py::object s3 = self.attr("s3_client"), gcs = self.attr("gcs_client");
        if (!s3.is_none()) s3 = make_s3(self);
        if (!gcs.is_none()) gcs = make_gcs(self);
        korvane::adopt(self, {{"s3_client", s3}, {"gcs_client", gcs}});
    }
    return self.attr(name);
}

// Runs `body` with a binary file writing into a new staging file.
template <class F>
Staging into_staging(py::object self, F &&body) {
    Staging staged = new_staging(self);
    py::object f = writer(*staged);
    try {
        body(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
            // the fetch's own error is the one reported
        }
        throw;
    }
    f.attr("close")();  // a failed flush fails the fetch
    return staged;
}

[[noreturn]] void wrap(const char *store, py::error_already_set &e) {
    fail(korvane::join_text({py::str("Failed to download from "), py::str(store), py::str(": "),
                             korvane::redact_urls_in(py::str(e.value()))}));
}

}  // namespace

Staging fetch_s3(py::object self, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    if (!flag("BOTO3_AVAILABLE") || !korvane::truthy(client(self, "s3_client"))) {
        fail(py::str("S3 client not available. Install boto3 and configure AWS credentials."));
    }
    py::object parts = handles().urlsplit(url);
    py::object bucket = parts.attr("netloc"), key = strip_slashes(parts.attr("path"));
    info(self, korvane::join_text({py::str("Downloading model from S3: s3://"), bucket, py::str("/"), key}));
    try {
        return into_staging(self, [&](py::object f) { client(self, "s3_client").attr("download_fileobj")(bucket, key, f); });
    } catch (py::error_already_set &e) {
        if (e.matches(module_attr("ClientError"))) wrap("S3", e);
        throw;
    }
}

Staging fetch_gcs(py::object self, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    if (!korvane::truthy(client(self, "gcs_client"))) {
        fail(py::str("Google Cloud Storage client not available. Install google-cloud-storage and configure credentials."));
    }
    py::object parts = handles().urlsplit(url);
    py::object bucket = parts.attr("netloc"), blob = strip_slashes(parts.attr("path"));
    info(self, korvane::join_text({py::str("Downloading model from GCS: gs://"), bucket, py::str("/"), blob}));
    try {
        py::object handle = client(self, "gcs_client").attr("bucket")(bucket).attr("blob")(blob);
        return into_staging(self, [&](py::object f) { handle.attr("download_to_file")(f); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap("GCS", e);
    }
}

Staging fetch_azure(py::object self, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    if (!flag("AZURE_AVAILABLE")) {
        fail(py::str("Azure Blob Storage client not available. Install azure-storage-blob and configure credentials."));
    }
    py::object parts = handles().urlsplit(url);
    py::list pieces = parts.attr("path").attr("split")("/");
    py::object container = pieces[py::int_(1)];  // IndexError for an empty path, before anything is logged
    py::object blob = py::str("/").attr("join")(pieces[py::slice(2, py::len(pieces), 1)]);
    py::object account = parts.attr("netloc").attr("split")(".")[py::int_(0)];
    info(self, korvane::join_text({py::str("Downloading model from Azure: azure://"), account, py::str("/"), container,
                                   py::str("/"), blob}));
    try {
        py::object conn = handles().os.attr("environ").attr("get")("AZURE_STORAGE_CONNECTION_STRING");
        if (!korvane::truthy(conn)) fail(py::str("AZURE_STORAGE_CONNECTION_STRING environment variable not set"));
        py::object client = module_attr("BlobServiceClient").attr("from_connection_string")(conn).attr("get_blob_client")(
            py::arg("container") = container, py::arg("blob") = blob);
        // Streamed into the file chunk by chunk, never read whole into memory.
        return into_staging(self, [&](py::object f) { client.attr("download_blob")().attr("readinto")(f); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap("Azure", e);
    }
}

void init_cloud(py::dict &ns) {
    def(ns, "_init_cloud_clients", "self", "self", py::cpp_function(&init_clients),
        "Make the S3 and Google Cloud Storage clients when their libraries are there; failures leave None.");
    def(ns, "_download_s3", "self, url", "self, url",
        py::cpp_function([](py::object s, py::object u) { return publish(s, *fetch_s3(s, u)); }),
        "Fetch s3://bucket/key into a new *.models file of the cache directory; answers its path.");
    def(ns, "_download_gcs", "self, url", "self, url",
        py::cpp_function([](py::object s, py::object u) { return publish(s, *fetch_gcs(s, u)); }),
        "Fetch gs://bucket/blob into a new *.models file of the cache directory; answers its path.");
    def(ns, "_download_azure", "self, url", "self, url",
        py::cpp_function([](py::object s, py::object u) { return publish(s, *fetch_azure(s, u)); }),
        "Fetch azure://account/container/blob (service from AZURE_STORAGE_CONNECTION_STRING) into a new *.models "
        "file of the cache directory; answers its path.");
}

}  // namespace fetch
