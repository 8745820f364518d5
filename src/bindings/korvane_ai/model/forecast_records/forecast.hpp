// korvane_ai.model.forecast_records: PredictionModel, the prediction request record.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace forecast {

extern py::handle prediction_cls;

// Finders, state changes and the service layer's request operations.
void add_queries(py::module_ m, py::dict ns);
// Result and feedback rows, times and input measures.
void add_details(py::module_ m, py::dict ns);

}  // namespace forecast
