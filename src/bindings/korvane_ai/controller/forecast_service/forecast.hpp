// korvane_ai.controller.forecast_service: PredictionController over PredictionModel.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/service.hpp"

namespace forecast {

extern py::handle request_cls;  // model.forecast_records.PredictionModel
extern py::handle model_cls;    // model.catalog_records.ModelModel

inline py::object requests() { return py::reinterpret_borrow<py::object>(request_cls); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Looks the request up: the record, or a null object after `missing` got the 404 answer.
py::object find_request(py::handle self, py::handle request_id, py::object &missing);

void add_requests(py::handle module_name, py::dict ns);  // requests.cpp: create, read, list, status
void add_results(py::handle module_name, py::dict ns);   // results.cpp: results, feedback, queues
void add_expiry(py::handle module_name, py::dict ns);    // requests.cpp: expiration, cancellation

}  // namespace forecast
