// korvane_ai.model.symbol_model: SymbolModel, the traded instruments (table symbols).
#include "korvane/glue.hpp"
#include "korvane/records.hpp"

namespace rec = korvane::records;

namespace {
py::handle symbol_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Symbol record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Symbol model: a traded instrument (ticker, name, exchange, asset type, currencies)";
    ns["table_name"] = "symbols";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = korvane::records::str_list({"symbol", "name", "exchange", "asset_type",
                                                              "base_currency", "quote_currency", "broker_id",
                                                              "is_active"});
    ns["__init__"] = rec::method(m, "__init__", "self, **fields", "self, fields",
                                 py::cpp_function([](py::object self, py::dict fields) {
        rec::init_with_uuids(symbol_cls, self, fields, {"id", "broker_id"});
    }));
    symbol_cls = korvane::leak(korvane::new_class(m, "SymbolModel", py::make_tuple(base), ns));
}
