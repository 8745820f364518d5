// The provider's client.  A client serves the process that made it: its
// connection pool keeps the sockets of its requests open, and a forked child
// sending on one of those would mix its requests into the parent's
// conversation (its locks, too, may have been held by a parent thread at the
// fork).  So the child's first use makes a client of its own from the
// provider's settings, and the inherited one is kept referenced, never used.
#include "s3.hpp"

#include "korvane/process.hpp"

namespace s3b {

namespace {

// The first non-empty of the setting and the two environment variables.
py::object credential(py::handle value, const char *env1, const char *env2) {
    if (korvane::truthy(value)) return py::reinterpret_borrow<py::object>(value);
    py::object environ = handles().os.attr("environ");
    for (const char *name : {env1, env2}) {
        py::object v = environ.attr("get")(name);
        if (korvane::truthy(v)) return v;
    }
    return py::none();
}

}  // namespace

py::object make_client(py::handle self) {
    const Handles &h = handles();
    py::object access = credential(self.attr("access_key"), "AWS_ACCESS_KEY_ID", "MINIO_ACCESS_KEY");
    py::object secret = credential(self.attr("secret_key"), "AWS_SECRET_ACCESS_KEY", "MINIO_SECRET_KEY");
    if (access.is_none() || secret.is_none()) {
        korvane::raise(h.storage_connection_error, "AWS credentials or MinIO credentials not provided");
    }
    py::dict retries;
    retries["max_attempts"] = 3;
    py::object cfg = h.module.attr("Config")(py::arg("region_name") = self.attr("region"),
                                             py::arg("read_timeout") = 300, py::arg("retries") = retries);
    py::object endpoint = self.attr("endpoint_url");
    if (!korvane::truthy(endpoint)) endpoint = py::none();
    return h.module.attr("boto3").attr("client")("s3", py::arg("endpoint_url") = endpoint,
                                                  py::arg("aws_access_key_id") = access,
                                                  py::arg("aws_secret_access_key") = secret,
                                                  py::arg("use_ssl") = self.attr("use_ssl"), py::arg("config") = cfg);
}

py::object client(py::handle self) {
    if (!korvane::owned_here(self)) {
        py::object inherited = self.attr("s3_client");
        py::object fresh = inherited.is_none() ? inherited : make_client(self);
        korvane::adopt(self, {{"s3_client", fresh}});
    }
    return self.attr("s3_client");
}

}  // namespace s3b
