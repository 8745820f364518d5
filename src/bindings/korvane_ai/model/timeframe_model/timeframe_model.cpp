// korvane_ai.model.timeframe_model: TimeframeModel, the bar lengths (table timeframes).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace rec = korvane::records;

namespace {
// Handle to the TimeframeModel class, assigned once at module initialisation.
py::handle timeframe_cls;
}

// Builds TimeframeModel on the records base class from class attributes only: its table, key,
// writable fields and UUID field.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Timeframe record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Timeframe model: a bar length with its name and its length in whole minutes";
    ns["table_name"] = "timeframes";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = korvane::records::str_list({"name", "minutes", "description"});
    ns["_uuid_fields"] = py::make_tuple("id");  // given as text, they become UUIDs
    timeframe_cls = korvane::leak(korvane::new_class(m, "TimeframeModel", py::make_tuple(base), ns));
}
