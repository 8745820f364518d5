// korvane_ai.utils.disk_backend: LocalStorageProvider, a StorageProvider over
// a directory of the local file system.
#include "local.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Local storage provider: files under a base directory, optionally gzip-compressed and scrambled.";
    py::object contract = korvane::imp("korvane_ai.utils.backend_contract");
    m.attr("StorageProvider") = contract.attr("StorageProvider");
    m.attr("StorageException") = contract.attr("StorageException");
    m.attr("get_logger") = korvane::imp("korvane_ai.utils.logger").attr("get_logger");

    // The cached handles are leaked references, so the process-wide Handles stays valid for as
    // long as the module may be called.
    local::Handles &h = local::handles();
    h.storage_exception = korvane::leak(contract.attr("StorageException"));
    h.path_cls = korvane::leak(korvane::imp("pathlib").attr("Path"));
    h.json = korvane::leak(korvane::imp("json"));

    py::dict ns;
    local::init_provider(m, ns);
    local::init_transfer(m, ns);
    local::init_metadata(m, ns);
    local::init_queries(m, ns);
    // The class body is the ns dict filled by the four init_ calls above. provider_cls, which
    // __init__ uses for its super call, is set only after the class is built.
    py::object cls = korvane::new_class(m, "LocalStorageProvider", py::make_tuple(contract.attr("StorageProvider")), ns);
    h.provider_cls = korvane::leak(cls);
}
