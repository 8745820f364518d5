/*
 * Builds the market data extension module in the same way as the prediction module. It binds
 * FastAPI's status and JSONResponse, the three record classes and BaseController as module
 * attributes, and keeps the record classes in globals. The methods from add_reads, add_writes and
 * add_catalogues are then collected into one dict, which becomes the class body of
 * MarketDataController.
 */
#include "quotes.hpp"

#include "korvane/relimport.hpp"

namespace quotes {
py::handle bars_cls, symbol_cls, timeframe_cls;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Market data controller: stored OHLCV bars, their symbols and timeframes.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    py::object bars = korvane::import_names(m, 2, "model.quotes_records", {"MarketDataModel"})[0];
    py::object symbols = korvane::import_names(m, 2, "model.symbol_model", {"SymbolModel"})[0];
    py::object timeframes = korvane::import_names(m, 2, "model.timeframe_model", {"TimeframeModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("MarketDataModel") = bars;
    m.attr("SymbolModel") = symbols;
    m.attr("TimeframeModel") = timeframes;
    m.attr("BaseController") = base;
    // lookup borrows symbol_cls and timeframe_cls, and bars() borrows bars_cls, on every call. All
    // three are therefore set before the class is created.
    quotes::bars_cls = korvane::leak(bars);
    quotes::symbol_cls = korvane::leak(symbols);
    quotes::timeframe_cls = korvane::leak(timeframes);
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "Market data controller for OHLCV data management";
    quotes::add_reads(name, ns);
    quotes::add_writes(name, ns);
    quotes::add_catalogues(name, ns);
    korvane::new_class(m, "MarketDataController", py::make_tuple(base), ns);
}
