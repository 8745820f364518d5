// korvane_ai.utils.bucket_backend: S3StorageProvider, a StorageProvider over
// one bucket of an S3-compatible object store (AWS S3, or MinIO through an
// endpoint).  boto3 is optional at import: BOTO3_AVAILABLE tells.
#include "s3.hpp"

#include "korvane/relimport.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Object-storage provider: files as objects in one S3 or MinIO bucket, optionally compressed and scrambled.";
    // The Handles struct filled here is read by the other binding files through handles(), so it
    // is filled before any method is added to the class.
    s3b::Handles &h = s3b::handles();
    h.module = m;
    // When boto3 is missing, the base Exception takes the place of the three botocore error
    // classes, so the module attributes still name exception classes.
    py::object exc = korvane::builtin("Exception");
    bool available = true;
    try {
        py::object boto3 = korvane::imp("boto3");
        py::object errors = korvane::imp("botocore.exceptions");
        py::object client_mod = korvane::imp("botocore.client");
        m.attr("boto3") = boto3;
        m.attr("ClientError") = errors.attr("ClientError");
        m.attr("NoCredentialsError") = errors.attr("NoCredentialsError");
        m.attr("EndpointConnectionError") = errors.attr("EndpointConnectionError");
        m.attr("Config") = client_mod.attr("Config");
    } catch (py::error_already_set &e) {
        // Only an ImportError marks boto3 as unavailable; any other failure while importing
        // propagates, and the module does not load.
        if (!e.matches(PyExc_ImportError)) throw;
        available = false;
        m.attr("boto3") = py::none();
        m.attr("ClientError") = exc;
        m.attr("NoCredentialsError") = exc;
        m.attr("EndpointConnectionError") = exc;
        m.attr("Config") = py::none();
    }
    m.attr("BOTO3_AVAILABLE") = py::bool_(available);
    // The handles are read back from the module attributes, so they hold either the botocore
    // classes or the Exception fallback chosen above.
    h.client_error = korvane::leak(m.attr("ClientError"));
    h.no_credentials_error = korvane::leak(m.attr("NoCredentialsError"));
    h.endpoint_connection_error = korvane::leak(m.attr("EndpointConnectionError"));

    // bind_imports puts StorageProvider and the two storage exceptions on the module; the reads of
    // m.attr below and the base class of the provider depend on this running first.
    korvane::bind_imports(m, 0, {{"korvane_ai.utils.backend_contract",
                                  {"StorageProvider", "StorageException", "StorageConnectionError"}},
                                 {"korvane_ai.utils.logger", {"get_logger"}}});
    h.storage_exception = korvane::leak(m.attr("StorageException"));
    h.storage_connection_error = korvane::leak(m.attr("StorageConnectionError"));
    h.path_cls = korvane::leak(korvane::imp("pathlib").attr("Path"));
    h.json = korvane::leak(korvane::imp("json"));
    h.mimetypes = korvane::leak(korvane::imp("mimetypes"));
    h.tempfile = korvane::leak(korvane::imp("tempfile"));
    h.os = korvane::leak(korvane::imp("os"));
    h.shutil = korvane::leak(korvane::imp("shutil"));

    py::dict ns;
    ns["__doc__"] =
        "Storage provider over one bucket of an S3-compatible object store.\n\n"
        "A file uploaded as P is stored under the key P, or P.gz (compression), or P.enc (scrambling, with or\n"
        "without compression); a non-empty metadata map is also stored as the JSON object P.metadata.json.\n"
        "exists, get_file_info and delete_file find a file by the name it was uploaded under.\n"
        "The enable_encryption and encryption_key settings switch on the keyed scrambling (XOR with the\n"
        "repeated key) of the shared file format.  Scrambling is not encryption: it protects neither the secrecy nor the integrity of the stored bytes.";
    // Each init_ function adds its methods to ns, and all four run before the class is made, so
    // every method is part of the class dict when it is created.
    s3b::init_connect(ns);
    s3b::init_upload(ns);
    s3b::init_download(ns);
    s3b::init_queries(ns);
    // StorageProvider is the only base, and the methods come from ns.
    py::object cls = korvane::new_class(m, "S3StorageProvider", py::make_tuple(m.attr("StorageProvider")), ns);
    h.provider_cls = korvane::leak(cls);
}
