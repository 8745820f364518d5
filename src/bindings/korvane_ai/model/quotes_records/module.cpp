/*
 * Builds the MarketDataModel class over the market_data table and defines the helpers the other
 * parts share: table-qualified SQL, raw row queries, rows turned into records, JSON-ready values
 * and argument checks. Module init fills one namespace dict with the class attributes. It then
 * lets finders, writes, measures and stats add their methods in turn, creates the class from that
 * dict and stores it in market_cls.
 */
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

// Set at the end of module init; empty before that.
py::handle market_cls;

py::object table_sql(py::handle cls, const char *text) {
    py::object sql = korvane::imp("psycopg2.sql");
    // Splitting table_name on dots lets "schema.table" become a qualified Identifier. psycopg2.sql
    // quotes it into the "{}" of text and leaves every %s placeholder for the driver.
    py::list parts = py::str(cls.attr("table_name")).attr("split")(".");
    return sql.attr("SQL")(text).attr("format")(sql.attr("Identifier")(*parts));
}

py::object rows_of(py::handle cls, py::object statement, py::tuple params) {
    return cls.attr("raw_query")(statement, params);
}

py::list records_of(py::handle cls, py::handle rows) {
    py::list out;
    // Each row must be a mapping whose keys are keyword arguments the class constructor accepts.
    for (auto row : rows) out.append(cls(**py::dict(py::reinterpret_borrow<py::object>(row))));
    return out;
}

py::object json_value(py::handle v) {
    // Both types are looked up once and reused on every call.
    py::handle date = KORVANE_ONCE(korvane::imp("datetime").attr("date"));
    py::handle uuid = KORVANE_ONCE(korvane::imp("uuid").attr("UUID"));
    // datetime is a subclass of date, so both dates and datetimes become ISO text here.
    if (py::isinstance(v, date)) return v.attr("isoformat")();
    if (py::isinstance(v, uuid)) return py::str(v);
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        // Only dict values are converted recursively; lists and other containers are returned as
        // they are.
        for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = json_value(kv.second);
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

void require_ids(py::handle symbol_id, py::handle timeframe_id) {
    korvane::require(symbol_id, korvane::Kind::Str, "symbol_id");
    korvane::require(timeframe_id, korvane::Kind::Str, "timeframe_id");
}

void require_int(py::handle v, const char *name) { korvane::require(v, korvane::Kind::Int, name); }

}  // namespace quotes

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Market data record.";
    py::object base = rec::base_class(m);
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = "Market data model for OHLCV data";
    ns["table_name"] = "market_data";
    ns["primary_key"] = py::none();
    ns["fillable_fields"] = korvane::records::str_list({"time", "symbol_id", "broker_id", "timeframe_id", "open",
                                                              "high", "low", "close", "volume", "vwap", "spread",
                                                              "bid", "ask"});
    // A bar is addressed by its time, symbol and timeframe (saves and deletes of a found bar).
    ns["identity_fields"] = korvane::records::str_list({"time", "symbol_id", "timeframe_id"});
    ns["_uuid_fields"] = py::make_tuple("symbol_id", "broker_id", "timeframe_id");  // given as text, they become UUIDs
    ns["__repr__"] = rec::method(m, "__repr__", "self", "self", py::cpp_function([](py::object self) {
        return "<MarketDataModel(symbol_id='" + py::str(self.attr("symbol_id")).cast<std::string>() +
               "', timeframe_id='" + py::str(self.attr("timeframe_id")).cast<std::string>() + "', time='" +
               py::str(self.attr("time")).cast<std::string>() + "')>";
    }));
    quotes::add_finders(m, ns);
    quotes::add_writes(m, ns);
    quotes::add_measures(m, ns);
    quotes::add_stats(m, ns);
    // The class is created last, so every method added by the four parts is already in ns.
    quotes::market_cls = korvane::leak(korvane::new_class(m, "MarketDataModel", py::make_tuple(base), ns));
}
