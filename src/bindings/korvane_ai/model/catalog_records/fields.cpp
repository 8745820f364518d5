// State changes, readiness, the model file and the tags of a catalogue entry.
#include "catalog.hpp"

namespace catalog {

namespace {

using korvane::Kind;
using korvane::require;

// Returns whatever save() returns, so every update_* method below hands back the save result. The
// field is written first, so it is already changed on the object if save then fails.
py::object set_and_save(py::object self, const char *field, py::object value) {
    korvane::assign(self, field, value);
    return self.attr("save")();
}

// Only the two texts "staging" and "production" count as ready. Any other status, None included,
// gives false.
bool ready(py::object self) {
    py::object s = self.attr("status");
    return s.equal(py::str("staging")) || s.equal(py::str("production"));
}

// Inside MODEL_STORAGE_PATH only: an absolute path or one that climbs out is refused.
py::object file_path(py::object self) {
    py::object rel = self.attr("model_path");
    // A None or empty model_path gives None before any path check is made.
    if (!py::bool_(rel)) return py::none();
    py::object p = korvane::imp("os.path");
    py::object dir = korvane::imp("os").attr("environ").attr("get")("MODEL_STORAGE_PATH", "./models");
    std::string shown = py::repr(rel).cast<std::string>();
    // The absolute case is refused before the join because os.path.join drops the directory when
    // its second part is absolute.
    if (py::bool_(p.attr("isabs")(rel))) throw py::value_error("model_path " + shown + " is absolute");
    py::object joined = p.attr("join")(dir, rel);
    // Both sides are normalised before relpath. For example, dir "./models" with rel "a/../../x"
    // gives normpath "x", and relpath("x", "models") is "../x", so it is refused. The rel
    // "a/b.pkl" stays "a/b.pkl" and passes.
    std::string inside = py::str(p.attr("relpath")(p.attr("normpath")(joined), p.attr("normpath")(dir)));
    if (inside == ".." || inside.rfind("../", 0) == 0)
        throw py::value_error("model_path " + shown + " leads out of MODEL_STORAGE_PATH");
    // The joined path is returned as joined, not normalised. A passing "a/../b" comes back as
    // "./models/a/../b".
    return joined;
}

double size_mb(py::object self) {
    py::object n = self.attr("model_size_bytes");
    // None or 0 bytes gives 0.0.
    if (!py::bool_(n)) return 0.0;
    // The division is true division, so 5242880 bytes gives 5.0 and 1572864 gives 1.5.
    return py::float_(n.attr("__truediv__")(py::int_(1048576)));
}

py::object add_tag(py::object self, py::object tag) {
    require(tag, Kind::Str, "tag");
    // A None or empty tags value is replaced by a fresh list before the membership test.
    if (!py::bool_(self.attr("tags"))) self.attr("tags") = py::list();
    py::object tags = self.attr("tags");
    // A tag already present is not added twice, and the method returns True without saving.
    if (tags.contains(tag)) return py::bool_(true);
    tags.attr("append")(tag);
    return self.attr("save")();
}

py::object remove_tag(py::object self, py::object tag) {
    require(tag, Kind::Str, "tag");
    py::object tags = self.attr("tags");
    // A tag that is absent, or no tags at all, returns True without saving.
    if (!py::bool_(tags) || !tags.contains(tag)) return py::bool_(true);
    tags.attr("remove")(tag);
    return self.attr("save")();
}

bool has_tag(py::object self, py::object tag) {
    require(tag, Kind::Str, "tag");
    py::object tags = self.attr("tags");
    return py::bool_(tags) && tags.contains(tag);
}

}  // namespace

void init_fields(py::dict ns) {
    // Each wrapper checks the argument's type before set_and_save, so a wrong type raises and
    // leaves the field untouched.
    ns["update_status"] = def("update_status", "self, new_status", "self, new_status",
                              py::cpp_function([](py::object self, py::object v) {
                                  require(v, Kind::Str, "new_status");
                                  return set_and_save(self, "status", v);
                              }),
                              "Update model status");
    ns["update_metrics"] = def("update_metrics", "self, metrics", "self, metrics",
                               py::cpp_function([](py::object self, py::object v) {
                                   require(v, Kind::Dict, "metrics");
                                   return set_and_save(self, "metrics", v);
                               }),
                               "Update model metrics");
    ns["update_feature_importance"] = def("update_feature_importance", "self, feature_importance",
                                          "self, feature_importance", py::cpp_function([](py::object self, py::object v) {
                                              require(v, Kind::Dict, "feature_importance");
                                              return set_and_save(self, "feature_importance", v);
                                          }),
                                          "Update feature importance");
    ns["is_production_ready"] = def("is_production_ready", "self", "self", py::cpp_function(&ready),
                                    "Check if model is production ready");
    ns["get_model_file_path"] = def("get_model_file_path", "self", "self", py::cpp_function(&file_path),
                                    "Get the full path to the model file (inside MODEL_STORAGE_PATH only)");
    ns["get_model_size_mb"] = def("get_model_size_mb", "self", "self", py::cpp_function(&size_mb),
                                  "Get model size in MB");
    ns["add_tag"] = def("add_tag", "self, tag", "self, tag", py::cpp_function(&add_tag), "Add a tag to the model");
    ns["remove_tag"] = def("remove_tag", "self, tag", "self, tag", py::cpp_function(&remove_tag),
                           "Remove a tag from the model");
    ns["has_tag"] = def("has_tag", "self, tag", "self, tag", py::cpp_function(&has_tag),
                        "Check if model has a specific tag");
}

}  // namespace catalog
