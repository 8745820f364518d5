// korvane_ai.model.quotes_records: MarketDataModel, one OHLCV bar per
// (time, symbol, timeframe) in the table market_data.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/records.hpp"
#include "sql/copy_text.hpp"

#include <string>

namespace quotes {

extern py::handle market_cls;

// A statement over the class's table: `text` holds "{}" where the table goes.
py::object table_sql(py::handle cls, const char *text);
py::object rows_of(py::handle cls, py::object statement, py::tuple params);
// Records of the class built from rows (each row's columns as keyword fields).
py::list records_of(py::handle cls, py::handle rows);
// A JSON-ready copy of a value (times as ISO text, UUIDs as text).
py::object json_value(py::handle v);

void require_ids(py::handle symbol_id, py::handle timeframe_id);
void require_int(py::handle v, const char *name);

// The bars of one bulk upsert: columns in fillable order, each bar followed by its
// place in the list (the order repeated bars are taken in).
struct Batch {
    py::list fillable;
    korvane::core::sql::CopyText copy;  // bars whose every value has a plain text form
    py::list others;                    // the rest, as parameter tuples psycopg2 adapts
    size_t rows = 0;
};
// Every map checked (dicts only) and turned into a row of its fillable_fields columns
// before any SQL runs; other keys are left out, a bool is stored as 1 or 0 (rows.cpp).
Batch gather(py::handle cls, py::handle data_list);

void add_finders(py::module_ m, py::dict ns);   // finders.cpp
void add_writes(py::module_ m, py::dict ns);    // writes.cpp
void add_measures(py::module_ m, py::dict ns);  // measures.cpp
void add_stats(py::module_ m, py::dict ns);     // stats.cpp

}  // namespace quotes
