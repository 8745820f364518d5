// korvane_ai.utils.persistence_hub: StorageManager keeps the local provider as
// "local" and, when the object store can be used, an object-storage provider
// as "s3"; get_persistence_hub answers the one process-wide manager.
#include "hub.hpp"

#include "korvane/process.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"
#include "korvane/runtime.hpp"

namespace {

py::object get_persistence_hub(py::object config) {
    py::module_ m = py::reinterpret_borrow<py::module_>(hub::handles().module);
    // One manager per process, also when the first calls race.  A forked child
    // takes a lock of its own: a parent thread may have held this one at the fork.
    if (!korvane::owned_here(m)) korvane::adopt(m, {{"_hub_lock", korvane::imp("threading").attr("Lock")()}});
    korvane::PyLockGuard guard(m.attr("_hub_lock"));
    py::object current = m.attr("_persistence_hub");
    if (!current.is_none()) return current;
    py::object made = m.attr("StorageManager")(config);
    m.attr("_persistence_hub") = made;
    return made;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Storage manager: named providers, switching, transfers between them and uploads from URLs.";
    hub::Handles &h = hub::handles();
    h.module = m;
    korvane::bind_imports(m, 0, {{"korvane_ai.utils.backend_contract", {"StorageProvider", "StorageConfig", "StorageException"}},
                                 {"korvane_ai.utils.disk_backend", {"LocalStorageProvider"}},
                                 {"korvane_ai.utils.bucket_backend", {"S3StorageProvider"}},
                                 {"korvane_ai.utils.logger", {"get_logger"}}});
    h.path_cls = korvane::leak(korvane::imp("pathlib").attr("Path"));
    h.tempfile = korvane::leak(korvane::imp("tempfile"));
    h.os = korvane::leak(korvane::imp("os"));

    py::dict ns;
    ns["__doc__"] =
        "Keeps the storage providers under the names 'local' and 's3', selects and connects the current one,\n"
        "forwards file operations to it (or to a provider named in the call), copies files between providers,\n"
        "backs files up and stores files fetched from URLs.";
    hub::init_registry(ns);
    hub::init_operations(ns);
    hub::init_transfers(ns);
    h.manager_cls = korvane::leak(korvane::new_class(m, "StorageManager", py::make_tuple(), ns));
    m.attr("_persistence_hub") = py::none();
    m.attr("_hub_lock") = korvane::imp("threading").attr("Lock")();
    korvane::own(m);
    m.attr("get_persistence_hub") = korvane::python_def(
        "get_persistence_hub", "config=None", "config", py::cpp_function(&get_persistence_hub), py::dict(),
        "The process-wide StorageManager, built with `config` by the first call; later calls ignore it.",
        py::str(hub::kModule));
}
