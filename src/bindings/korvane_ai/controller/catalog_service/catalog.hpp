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

void add_records(py::handle module_name, py::dict ns);  // entries.cpp: create, read, list, update, delete
void add_queries(py::handle module_name, py::dict ns);  // queries.cpp: status, metrics, lists, statistics

}  // namespace catalog
