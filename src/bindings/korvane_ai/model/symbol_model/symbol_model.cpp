// korvane_ai.model.symbol_model: SymbolModel, the traded instruments (table symbols).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace rec = korvane::records;

namespace {
// Handle to the SymbolModel class, assigned once when the module initialises.
py::handle symbol_cls;
}

// Builds SymbolModel on the records base class from class attributes alone (table, key, writable
// fields, UUID fields); it adds no methods of its own.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Symbol record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Symbol model: a traded instrument (ticker, name, exchange, asset type, currencies)";
    ns["table_name"] = "symbols";
    ns["primary_key"] = "id";
    // Only these columns are listed as fillable; id is left out of the list.
    ns["fillable_fields"] = korvane::records::str_list({"symbol", "name", "exchange", "asset_type",
                                                              "base_currency", "quote_currency", "broker_id",
                                                              "is_active"});
    ns["_uuid_fields"] = py::make_tuple("id", "broker_id");  // given as text, they become UUIDs
    symbol_cls = korvane::leak(korvane::new_class(m, "SymbolModel", py::make_tuple(base), ns));
}
