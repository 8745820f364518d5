// korvane_ai.controller.catalog_service: ModelController over ModelModel.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/service.hpp"

namespace catalog {

extern py::handle model_cls;  // model.catalog_records.ModelModel

inline py::object models() { return py::reinterpret_borrow<py::object>(model_cls); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
// "Model <name> v<version>"
inline std::string label(py::handle m) { return "Model " + text(m.attr("name")) + " v" + text(m.attr("version")); }

// The catalogue's statuses: development, staging, production, deprecated.
bool known_status(py::handle status);
// 422 "Invalid status. Must be one of: ..."
py::object invalid_status(py::handle self);
// invalid_status when `data` holds a "status" text that is not a known status, else a null object.
py::object status_refused(py::handle self, py::handle data);

void add_records(py::handle module_name, py::dict ns);  // entries.cpp: create, read, list, update, delete
void add_queries(py::handle module_name, py::dict ns);  // queries.cpp: status, metrics, lists, statistics

}  // namespace catalog
