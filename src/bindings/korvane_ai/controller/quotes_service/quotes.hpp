// korvane_ai.controller.quotes_service: MarketDataController over MarketDataModel,
// SymbolModel and TimeframeModel.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/service.hpp"

namespace quotes {

extern py::handle bars_cls, symbol_cls, timeframe_cls;

inline py::object bars() { return py::reinterpret_borrow<py::object>(bars_cls); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// The symbol and the timeframe of a request; when either is missing, `refusal`
// holds its 404 answer (the symbol is looked up first, the timeframe only after it).
struct Pair {
    py::object symbol, timeframe, refusal;
    // "<symbol.name> (<timeframe.name>)"
    std::string names() const { return text(symbol.attr("name")) + " (" + text(timeframe.attr("name")) + ")"; }
};
Pair lookup(py::handle self, py::handle symbol_id, py::handle timeframe_id);

// parse_date of a non-empty text, None for None or empty text.
py::object bound(py::handle self, py::handle text);

void add_reads(py::handle module_name, py::dict ns);    // reads.cpp
void add_writes(py::handle module_name, py::dict ns);   // writes.cpp
void add_catalogues(py::handle module_name, py::dict ns);  // writes.cpp: statistics, symbols, timeframes, summary

}  // namespace quotes
