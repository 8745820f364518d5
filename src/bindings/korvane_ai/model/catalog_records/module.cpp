/*
 * Builds the ModelModel class when the extension module is imported. It imports BaseModel from the
 * sibling module base_model, then fills a namespace with the table settings, the finders, the
 * field methods and __repr__. Finally it creates the class with BaseModel as its base. The module
 * handle is stored first because def and the related-class lookups read it.
 */
#include "catalog.hpp"

namespace catalog {

py::handle g_cls, g_mod;

py::object def(const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
    // Reads the module name from g_mod on every call, so g_mod must be set before any def runs.
    return korvane::python_def(fn, params, call, std::move(impl), py::dict(), doc,
                               py::reinterpret_borrow<py::module_>(g_mod).attr("__name__"));
}

}  // namespace catalog

namespace {

std::string repr(py::object self) {
    auto s = [&](const char *f) { return py::str(self.attr(f)).cast<std::string>(); };
    return "<ModelModel(name='" + s("name") + "', version='" + s("version") + "', type='" + s("type") +
           "', status='" + s("status") + "')>";
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "The model catalogue of the service layer.";
    // Must precede init_finders and init_fields, whose def calls read g_mod.
    catalog::g_mod = m.ptr();
    py::object base = korvane::import_names(m, 1, "base_model", {"BaseModel"})[0];
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "ML Model model for model management";
    ns["table_name"] = "models";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = py::make_tuple("name", "version", "type", "framework", "framework_version", "status",
                                           "description", "tags", "config", "metrics", "feature_importance",
                                           "model_path", "model_size_bytes", "checksum", "is_encrypted",
                                           "encryption_key_id", "created_by");
    ns["_uuid_fields"] = py::make_tuple("id", "created_by", "encryption_key_id");  // given as text, they become UUIDs
    catalog::init_finders(ns);
    catalog::init_fields(ns);
    // Every field is rendered with str(), so a missing value shows as None inside the quotes.
    ns["__repr__"] = catalog::def("__repr__", "self", "self", py::cpp_function(&repr), nullptr);
    catalog::g_cls = korvane::leak(korvane::new_class(m, "ModelModel", py::make_tuple(base), ns));
}
