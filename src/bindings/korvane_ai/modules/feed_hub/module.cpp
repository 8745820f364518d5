// korvane_ai.modules.feed_hub: the DataSourceManager class and its
// construction, dispatch, ticker list and cache report.
#include "feed_hub.hpp"
#include "korvane/passthrough.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

namespace feed_hub {
namespace {

// One logger name, used both for each instance's logger in `init` and for the module-level
// `logger` set at import.
const char *kLogger = "korvane_ai.modules.feed_hub";
// Filled once at import by `set_module` and read through `module()`, which the Yahoo loader uses
// to reach `is_yfinance_available` and `yf`.
py::handle g_module;
// A borrowed handle kept alive by `korvane::leak` at import; `pandas()` turns it into a new owned
// reference on each call.
py::handle g_pandas;

// The fixed ticker list searched by `get_available_symbols`; matches are answered in this order.
const char *const kSymbols[] = {"AAPL", "GOOGL", "MSFT", "AMZN", "TSLA",     "META",     "NVDA",     "NFLX",
                                "SPY",  "QQQ",   "IWM",  "GLD",  "SLV",      "USO",      "TLT",      "VTI",
                                "VEA",  "EURUSD=X", "GBPUSD=X", "USDJPY=X", "BTC-USD", "ETH-USD"};

// The config must be a dict or None. The 'yfinance' and 'csv' entries are stored as the same
// objects found in the config. Each instance starts with its own empty `_yfinance_cache`.
void init(py::object self, py::object config) {
    korvane::require(config, korvane::Kind::Dict, "config", true);
    // None and an empty dict both become a fresh dict, so an empty mapping passed by the caller is
    // never stored.
    py::dict cfg = (config.is_none() || py::len(config) == 0) ? py::dict() : py::reinterpret_borrow<py::dict>(config);
    py::object logger = korvane::std_logger(kLogger);
    self.attr("config") = cfg;
    self.attr("logger") = logger;
    self.attr("yfinance_config") = cfg.contains("yfinance") ? py::object(cfg["yfinance"]) : py::dict();
    self.attr("csv_config") = cfg.contains("csv") ? py::object(cfg["csv"]) : py::dict();
    self.attr("_yfinance_cache") = py::dict();
    korvane::log_info(logger, "DataSourceManager initialized successfully");
}

// Lower-cases `source` before matching, so "CSV", "Csv" and "csv" all reach `_load_csv_data`; any
// other name raises ValueError showing the lower-cased text. `kwargs` is forwarded only as
// keywords, so a loader's own parameters (symbols, file_path, data) must be passed by name.
py::object load_data(py::object self, py::object source, py::dict kwargs) {
    korvane::require(source, korvane::Kind::Str, "source");
    std::string s = source.attr("lower")().cast<std::string>();
    const char *loader = s == "yfinance"      ? "_load_yfinance_data"
                         : s == "csv"         ? "_load_csv_data"
                         : s == "variable"    ? "_load_variable_data"
                         : s == "metatrader5" ? "_load_metatrader5_data"
                                              : nullptr;
    if (loader == nullptr) korvane::raise(korvane::builtin("ValueError"), "Unsupported data source: " + s);
    // The loader is looked up on `self`, so a subclass that overrides one of the `_load_*` methods
    // is dispatched to as well.
    return self.attr(loader)(**kwargs);
}

// Substring match on the upper-cased query: "usd" becomes "USD" and matches EURUSD=X, GBPUSD=X,
// USDJPY=X, BTC-USD and ETH-USD. An empty query is contained in every ticker, so all 22 are
// answered. A Python error is logged and answered with an empty list.
py::list available_symbols(py::object self, py::object query) {
    korvane::require(query, korvane::Kind::Str, "query");
    try {
        py::list out;
        py::object q = query.attr("upper")();
        for (const char *t : kSymbols)
            if (py::str(t).attr("__contains__")(q).cast<bool>()) out.append(t);
        return out;
    } catch (py::error_already_set &e) {
        korvane::log_error(self.attr("logger"), "Error getting available symbols: " + korvane::error_text(e));
        return py::list();
    }
}

// Empties the dict in place, so `get_cache_info` then reports a size of 0 and no keys.
void clear_cache(py::object self) {
    self.attr("_yfinance_cache").attr("clear")();
    korvane::log_info(self.attr("logger"), "YFinance cache cleared");
}

// `cached_keys` lists the keys built by `cache_key` in yahoo.cpp, in dict insertion order.
py::dict cache_info(py::object self) {
    py::dict cache = self.attr("_yfinance_cache");
    py::dict out;
    out["cache_size"] = py::len(cache);
    out["cached_keys"] = py::list(cache);
    return out;
}

}  // namespace

py::handle module() { return g_module; }
void set_module(py::handle m) { g_module = m; }

py::object pandas() { return py::reinterpret_borrow<py::object>(g_pandas); }

// Text of the frame's shape tuple, e.g. "(252, 5)" for 252 rows and 5 columns.
std::string shape_text(py::handle frame) { return korvane::str_of(frame.attr("shape")); }

}  // namespace feed_hub

// Order matters here. The module handle and pandas must be set before `prepare_loaders`, which
// inspects `pandas.read_csv`. `yf` can only be bound after the shim functions are imported.
KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    using namespace feed_hub;
    m.doc() = "Market data sources: Yahoo Finance, CSV files and caller frames as standardised OHLCV bars.";
    // Leaking the module object keeps the `g_module` handle valid for the rest of the process.
    set_module(korvane::leak(py::reinterpret_borrow<py::object>(m)));
    g_pandas = korvane::leak(korvane::imp("pandas"));
    prepare_loaders();
    // the shim package-relative first, then from a top-level utils package
    korvane::bind_imports_or_absolute(m, 2, {{"utils.feed_shim", {"get_yfinance", "is_yfinance_available"}}});
    // `yf` holds whatever `get_yfinance` answered at import. The Yahoo loader reads `yf` from the
    // module on each call, so reassigning it later takes effect.
    m.attr("yf") = m.attr("get_yfinance")();
    m.attr("logger") = korvane::std_logger(kLogger);

    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] =
        "Loads market bars from Yahoo Finance, CSV files or caller frames and answers them with the\n"
        "lower-case columns open, high, low, close, volume (and adj_close when the source has one).\n"
        "Loader failures are logged and raised again.";
    // `params` is the Python-side signature with its defaults, and `call` the argument list handed
    // on to `impl`; compare "self, config=None" with "self, config". Each function lands in `ns`,
    // which becomes the class body.
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("__init__", "self, config=None", "self, config", py::cpp_function(&init),
        "Create the manager.\n\nArgs:\n    config: Settings map with optional 'yfinance' and 'csv' entries, or None");
    def("load_data", "self, source, **kwargs", "self, source, kwargs", py::cpp_function(&load_data),
        "Load bars from a source.\n\nArgs:\n    source: 'yfinance', 'csv', 'variable' or 'metatrader5' (any case)\n"
        "    **kwargs: Source-specific parameters (symbols, file_path or data ...)\n\n"
        "Returns:\n    DataFrame with standardised OHLCV columns\n\n"
        "Raises:\n    ValueError: Unsupported source");
    // The defaults written here are the ones `load_yfinance` receives, since it takes every
    // parameter positionally.
    def("_load_yfinance_data",
        "self, symbols, start_date=None, end_date=None, interval='1d', period=None, auto_adjust=True, "
        "prepost=False, threads=True, proxy=None, rounding=True, timeout=None, **kwargs",
        "self, symbols, start_date, end_date, interval, period, auto_adjust, prepost, threads, proxy, rounding, "
        "timeout, kwargs",
        py::cpp_function(&load_yfinance),
        "Download bars from Yahoo Finance (cached per request).\n\nArgs:\n"
        "    symbols: Ticker or list of tickers\n    start_date, end_date: 'YYYY-MM-DD' or None\n"
        "    interval: 1m, 2m, 5m, 15m, 30m, 60m, 90m, 1h, 1d, 5d, 1wk, 1mo, 3mo\n"
        "    period: 1d, 5d, 1mo, 3mo, 6mo, 1y, 2y, 5y, 10y, ytd, max, or None\n"
        "    auto_adjust, prepost, threads, proxy, rounding, timeout, **kwargs: passed to yfinance.download\n\n"
        "Returns:\n    DataFrame with standardised columns; several symbols give (field, ticker) columns");
    def("_load_csv_data", "self, file_path, **kwargs", "self, file_path, kwargs", py::cpp_function(&load_csv),
        "Read bars from a CSV file (first column as a date index).\n\nArgs:\n    file_path: Path of the file\n"
        "    **kwargs: pandas.read_csv options, laid over the defaults");
    def("_load_variable_data", "self, data, **kwargs", "self, data, kwargs", py::cpp_function(&load_variable),
        "Standardise a caller's DataFrame (the caller's frame is not changed).");
    def("_load_metatrader5_data", "self, **kwargs", "self, kwargs", py::cpp_function(&load_metatrader5),
        "Placeholder: answers an empty DataFrame.");
    // Every loader calls this through `self`, so overriding it changes the result of all sources.
    def("_standardize_columns", "self, data", "self, data", py::cpp_function(&standardize),
        "Rename columns to open, high, low, close, volume, adj_close and derive missing ones from close.");
    def("get_available_symbols", "self, query=''", "self, query", py::cpp_function(&available_symbols),
        "Well-known tickers containing the query (upper-cased); all of them for an empty query.");
    def("clear_cache", "self", "self", py::cpp_function(&clear_cache), "Empty the Yahoo Finance cache.");
    def("get_cache_info", "self", "self", py::cpp_function(&cache_info),
        "Cache report: {'cache_size': entries, 'cached_keys': keys in storage order}.");
    // Builds DataSourceManager with no base classes from the collected namespace.
    korvane::new_class(m, "DataSourceManager", py::make_tuple(), ns);
}
