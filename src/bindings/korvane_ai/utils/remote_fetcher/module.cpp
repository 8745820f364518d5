// korvane_ai.utils.remote_fetcher: URLModelLoader fetches a model file named
// by a local path, an HTTP(S) URL, or an s3://, gs:// or azure:// address
// into its cache directory and answers the local path.
#include "loader.hpp"

#include "korvane/passthrough.hpp"
#include "korvane/relimport.hpp"

namespace {

// `from <module> import <name>` under a guard that only an ImportError trips.
bool optional_import(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    return korvane::try_bind_imports(m, 0, {{module, names}});
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Remote model loader: local paths, HTTP(S), S3, Google Cloud Storage and Azure Blob Storage into a cache.";
    fetch::Handles &h = fetch::handles();
    h.module = m;
    h.path_cls = korvane::leak(korvane::imp("pathlib").attr("Path"));
    h.os = korvane::leak(korvane::imp("os"));
    h.time = korvane::leak(korvane::imp("time"));
    h.hashlib = korvane::leak(korvane::imp("hashlib"));
    h.urlsplit = korvane::leak(korvane::imp("urllib.parse").attr("urlsplit"));
    m.attr("requests") = korvane::imp("requests");  // required: no guard

    bool boto = optional_import(m, "boto3", {}) && optional_import(m, "botocore.exceptions", {"ClientError", "NoCredentialsError"});
    if (boto) {
        m.attr("boto3") = korvane::imp("boto3");
    } else {
        m.attr("boto3") = py::none();
        m.attr("ClientError") = korvane::builtin("Exception");
        m.attr("NoCredentialsError") = korvane::builtin("Exception");
    }
    m.attr("BOTO3_AVAILABLE") = py::bool_(boto);
    bool gcs = optional_import(m, "google.cloud", {"storage"});
    if (!gcs) m.attr("storage") = py::none();
    m.attr("GOOGLE_CLOUD_AVAILABLE") = py::bool_(gcs);
    bool azure = optional_import(m, "azure.storage.blob", {"BlobServiceClient"});
    if (!azure) m.attr("BlobServiceClient") = py::none();
    m.attr("AZURE_AVAILABLE") = py::bool_(azure);
    korvane::bind_imports(m, 0, {{"korvane_ai.utils.logger", {"get_logger"}}});

    py::dict ns;
    ns["__doc__"] =
        "Fetches model files named by URLs into a cache directory and answers their local paths.\n\n"
        "With caching on, a download becomes the cache entry <md5 of the URL>.models, which answers later\n"
        "requests for the same URL until it is older than cache_expiry hours.";
    fetch::init_cache(ns);
    fetch::init_http(ns);
    fetch::init_cloud(ns);
    korvane::new_class(m, "URLModelLoader", py::make_tuple(), ns);
}
