// Bars of one symbol and timeframe: bounded by dates and a row limit, the latest,
// a required date range, and price changes over periods.
#include "quotes.hpp"

namespace quotes {

namespace svc = korvane::svc;

// A missing symbol returns at once and leaves timeframe null. Callers must test refusal before
// calling names(), which reads both names.
Pair lookup(py::handle self, py::handle symbol_id, py::handle timeframe_id) {
    Pair p;
    p.symbol = py::reinterpret_borrow<py::object>(symbol_cls).attr("find")(symbol_id);
    if (!py::bool_(p.symbol)) {
        p.refusal = svc::error(self, "Symbol not found", 404, "SYMBOL_NOT_FOUND");
        return p;
    }
    p.timeframe = py::reinterpret_borrow<py::object>(timeframe_cls).attr("find")(timeframe_id);
    if (!py::bool_(p.timeframe)) p.refusal = svc::error(self, "Timeframe not found", 404, "TIMEFRAME_NOT_FOUND");
    return p;
}

// Used only for the optional dates of get_market_data; get_by_range parses its required dates
// directly with parse_date.
py::object bound(py::handle self, py::handle value) {
    if (!svc::filled(value)) return py::none();
    return self.attr("parse_date")(value);
}

namespace {

// A limit outside [low, high] is the default, not the nearer bound.
py::object clamp(py::handle v, long low, long high, long fallback) {
    // The bounds are compared as Python objects on the value want_int accepted. For example, with
    // (1, 10000, 1000), a limit of 0 or 20000 becomes 1000 while 5000 passes through unchanged.
    if (py::bool_(py::reinterpret_borrow<py::object>(v) < py::int_(low)) ||
        py::bool_(py::reinterpret_borrow<py::object>(v) > py::int_(high)))
        return py::int_(fallback);
    return py::reinterpret_borrow<py::object>(v);
}

void want_ids(py::handle symbol_id, py::handle timeframe_id) {
    svc::want_str(symbol_id, "symbol_id");
    svc::want_str(timeframe_id, "timeframe_id");
}

// Type checks run first, then the symbol and timeframe lookup, then the query with optional date
// bounds and a limit kept within 1 to 10000.
py::object get_market_data(py::object self, py::object symbol_id, py::object timeframe_id, py::object start_date,
                           py::object end_date, py::object limit) {
    want_ids(symbol_id, timeframe_id);
    svc::want_str(start_date, "start_date", true);
    svc::want_str(end_date, "end_date", true);
    svc::want_int(limit, "limit");
    return svc::guarded(self, "get_market_data", {}, "Failed to retrieve market data", [&]() -> py::object {
        Pair p = lookup(self, symbol_id, timeframe_id);
        if (p.refusal) return p.refusal;
        py::object rows = bars().attr("get_data")(
            py::arg("symbol_id") = symbol_id, py::arg("timeframe_id") = timeframe_id,
            py::arg("start_date") = bound(self, start_date), py::arg("end_date") = bound(self, end_date),
            py::arg("limit") = clamp(limit, 1, 10000, 1000));
        return svc::success(self, svc::maps_of(rows), "Market data for " + p.names() + " retrieved successfully");
    });
}

// A count outside 1 to 1000 becomes 100, so count=0 asks for the 100 latest bars. The count is
// passed on as limit.
py::object get_latest(py::object self, py::object symbol_id, py::object timeframe_id, py::object count) {
    want_ids(symbol_id, timeframe_id);
    svc::want_int(count, "count");
    return svc::guarded(self, "get_latest_market_data", {}, "Failed to retrieve latest market data",
                        [&]() -> py::object {
        Pair p = lookup(self, symbol_id, timeframe_id);
        if (p.refusal) return p.refusal;
        py::object rows = bars().attr("get_latest_data")(py::arg("symbol_id") = symbol_id,
                                                         py::arg("timeframe_id") = timeframe_id,
                                                         py::arg("limit") = clamp(count, 1, 1000, 100));
        return svc::success(self, svc::maps_of(rows),
                            "Latest market data for " + p.names() + " retrieved successfully");
    });
}

py::object get_by_range(py::object self, py::object symbol_id, py::object timeframe_id, py::object start_date,
                        py::object end_date) {
    want_ids(symbol_id, timeframe_id);
    svc::want_str(start_date, "start_date");
    svc::want_str(end_date, "end_date");
    return svc::guarded(self, "get_market_data_by_date_range", {}, "Failed to retrieve market data by date range",
                        [&]() -> py::object {
        // The lookup comes before date parsing, so an unknown symbol gives 404 even when the dates
        // are bad.
        Pair p = lookup(self, symbol_id, timeframe_id);
        if (p.refusal) return p.refusal;
        py::object start = self.attr("parse_date")(start_date);
        py::object end = self.attr("parse_date")(end_date);
        // Equal start and end dates are refused as well as reversed ones, because the test is
        // start >= end.
        if (start >= end) return svc::invalid(self, "Start date must be before end date");
        py::object rows = bars().attr("get_data_by_date_range")(py::arg("symbol_id") = symbol_id,
                                                                py::arg("timeframe_id") = timeframe_id,
                                                                py::arg("start_date") = start, py::arg("end_date") = end);
        return svc::success(self, svc::maps_of(rows),
                            "Market data for " + p.names() + " in date range retrieved successfully");
    });
}

// This is the list object used as the periods default in the generated signature. It is kept so
// get_price_changes can recognise that default by identity.
py::handle g_default_periods;

py::object get_price_changes(py::object self, py::object symbol_id, py::object timeframe_id, py::object periods) {
    want_ids(symbol_id, timeframe_id);
    svc::want_list(periods, "periods");
    // The default list is shared by every call: the record gets its own copy.
    if (periods.is(g_default_periods)) periods = py::list(periods);
    return svc::guarded(self, "get_price_changes", {}, "Failed to retrieve price changes", [&]() -> py::object {
        Pair p = lookup(self, symbol_id, timeframe_id);
        if (p.refusal) return p.refusal;
        py::object changes = bars().attr("get_price_changes")(
            py::arg("symbol_id") = symbol_id, py::arg("timeframe_id") = timeframe_id, py::arg("periods") = periods);
        return svc::success(self, changes, "Price changes for " + p.names() + " retrieved successfully");
    });
}

}  // namespace

// def passes an optional env dict on to svc::define. Only get_price_changes supplies one, so that
// the name _DEFAULT_PERIODS in its signature text resolves.
void add_reads(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc,
                   py::dict env = py::dict()) {
        ns[fn] = svc::define(name, fn, params, call, std::move(impl), doc, env);
    };
    // The signature default limit=1000 equals clamp's fallback, so a call without limit and a call
    // with an out-of-range limit both ask for 1000 bars.
    def("get_market_data", "self, symbol_id, timeframe_id, start_date=None, end_date=None, limit=1000",
        "self, symbol_id, timeframe_id, start_date, end_date, limit", py::cpp_function(&get_market_data),
        "Get market data with optional date filtering (at most limit bars, 1 to 10000)");
    def("get_latest_market_data", "self, symbol_id, timeframe_id, count=100", "self, symbol_id, timeframe_id, count",
        py::cpp_function(&get_latest), "Get latest market data points (count 1 to 1000)");
    def("get_market_data_by_date_range", "self, symbol_id, timeframe_id, start_date, end_date",
        "self, symbol_id, timeframe_id, start_date, end_date", py::cpp_function(&get_by_range),
        "Get market data within a specific date range");
    // The default periods [1, 7, 30] are built once, when the methods are defined. The same object
    // is stored in g_default_periods and bound in env.
    py::list periods;
    for (int d : {1, 7, 30}) periods.append(d);
    g_default_periods = korvane::leak(periods);
    py::dict env;
    env["_DEFAULT_PERIODS"] = g_default_periods;
    def("get_price_changes", "self, symbol_id, timeframe_id, periods=_DEFAULT_PERIODS",
        "self, symbol_id, timeframe_id, periods", py::cpp_function(&get_price_changes),
        "Get price changes for different periods", env);
}

}  // namespace quotes
