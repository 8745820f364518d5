// Yahoo Finance downloads through yfinance, kept in the manager's cache.
#include "feed_hub.hpp"

#include <algorithm>
#include <cctype>

namespace feed_hub {
namespace {

using korvane::Kind;
using korvane::require;

// Download options that never change the bars answered (transport only).
bool transport_option(const std::string &name) { return name == "progress" || name == "session"; }

// The cast to unsigned char keeps non-ASCII bytes from reaching `toupper` as negative values. Only
// ASCII letters change.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The symbols, start, end, interval and period, then every option that
// changes what the service answers, so two requests share an entry only when
// they would download the same bars.
std::string cache_key(const std::string &joined, py::handle start, py::handle end, py::handle interval,
                      py::handle period, py::handle auto_adjust, py::handle prepost, py::handle rounding,
                      py::dict kwargs) {
    using korvane::str_of;
    // Example: tickers AAPL,MSFT, start "2020-01-01", end "2021-01-01", interval "1d", period "1y"
    // and the default flags give
    // "AAPL,MSFT_2020-01-01_2021-01-01_1d_1y_auto_adjust=True_prepost=False_rounding=True". Symbol
    // order counts, and threads, proxy and timeout are not part of the key.
    std::string key = joined + "_" + str_of(start) + "_" + str_of(end) + "_" + str_of(interval) + "_" + str_of(period);
    key += "_auto_adjust=" + str_of(py::repr(auto_adjust)) + "_prepost=" + str_of(py::repr(prepost)) +
           "_rounding=" + str_of(py::repr(rounding));
    // Names are sorted, so the order in which keywords were passed never changes the key.
    // `progress` and `session` are skipped.
    for (auto name : korvane::builtin("sorted")(kwargs)) {
        std::string n = str_of(name);
        if (!transport_option(n)) key += "_" + n + "=" + str_of(py::repr(kwargs[name]));
    }
    return key;
}

// One symbol: labels that are (price field, ticker) pairs, in either order,
// become the price field.
void drop_ticker_level(py::object df, const std::string &symbol) {
    // Besides the standard price labels, yfinance's extra columns count as fields, so their pairs
    // collapse too.
    py::dict mapping = column_mapping();
    auto is_field = [&](py::handle v) {
        if (!py::isinstance<py::str>(v)) return false;
        std::string s = v.cast<std::string>();
        return mapping.contains(v) || s == "Dividends" || s == "Stock Splits" || s == "Capital Gains" ||
               s == "Repaired?";
    };
    py::list out;
    bool changed = false;
    for (auto label : py::list(df.attr("columns"))) {
        // Labels that are not two-element tuples are kept unchanged.
        if (!py::isinstance<py::tuple>(label) || py::len(label) != 2) {
            out.append(label);
            continue;
        }
        py::tuple p = label.cast<py::tuple>();
        py::object pick = p[0];
        // ("Close", "AAPL") keeps "Close" and ("AAPL", "Close") takes "Close". A pair whose first
        // part is the symbol, compared upper-cased, also takes its second part.
        if (!is_field(p[0]) && is_field(p[1])) pick = p[1];
        else if (!is_field(p[0]) && py::isinstance<py::str>(p[0]) && upper(p[0].cast<std::string>()) == symbol)
            pick = p[1];
        out.append(pick);
        changed = true;
    }
    // Columns are reassigned only when some pair was seen, so a flat frame is left untouched.
    if (changed) df.attr("columns") = out;
}

}  // namespace

py::object load_yfinance(py::object self, py::object symbols, py::object start_date, py::object end_date,
                         py::object interval, py::object period, py::object auto_adjust, py::object prepost,
                         py::object threads, py::object proxy, py::object rounding, py::object timeout,
                         py::dict kwargs) {
    // Argument types are checked before yfinance availability, so a wrong type is reported even
    // when yfinance is missing. The flagged ones also accept None.
    require(start_date, Kind::Str, "start_date", true);
    require(end_date, Kind::Str, "end_date", true);
    require(interval, Kind::Str, "interval");
    require(period, Kind::Str, "period", true);
    require(proxy, Kind::Str, "proxy", true);
    require(timeout, Kind::Int, "timeout", true);
    if (!py::bool_(module().attr("is_yfinance_available")()))
        korvane::raise(korvane::builtin("ImportError"),
                       "yfinance is not available. Install with: pip install 'yfinance>=0.2.18,<0.2.60' for "
                       "Python 3.8 compatibility");
    py::object logger = self.attr("logger");
    return guarded(logger, "Error loading yfinance data: ", [&]() -> py::object {
        korvane::log_info(logger, "Loading yfinance data for symbols: " + korvane::str_of(symbols));
        py::list tickers;
        // A string counts as one ticker; any other iterable is listed element by element, so
        // "AAPL" is never split into letters.
        if (py::isinstance<py::str>(symbols)) tickers.append(symbols);
        else tickers = py::list(symbols);
        std::string joined = py::str(",").attr("join")(tickers).cast<std::string>();
        std::string key =
            cache_key(joined, start_date, end_date, interval, period, auto_adjust, prepost, rounding, kwargs);
        py::dict cache = self.attr("_yfinance_cache");
        if (cache.contains(key)) {
            korvane::log_info(logger, "Using cached yfinance data");
            // A cache hit answers a deep copy, so the caller's changes never reach the stored
            // frame.
            return cache[py::str(key)].attr("copy")(py::arg("deep") = true);
        }
        py::dict kw;
        kw["tickers"] = tickers;
        kw["start"] = start_date;
        kw["end"] = end_date;
        kw["interval"] = interval;
        kw["period"] = period;
        kw["auto_adjust"] = auto_adjust;
        kw["prepost"] = prepost;
        kw["threads"] = threads;
        // yfinance 1.x dropped download(proxy=...); None is the old default, so
        // only an explicit proxy is passed on.
        if (!proxy.is_none()) kw["proxy"] = proxy;
        kw["rounding"] = rounding;
        kw["timeout"] = timeout;
        // An extra keyword that repeats one of the named download options raises TypeError before
        // anything is downloaded.
        for (auto item : kwargs) {
            if (kw.contains(item.first))
                korvane::raise(korvane::builtin("TypeError"), "download() got multiple values for keyword argument '" +
                                                                  korvane::str_of(item.first) + "'");
            kw[item.first] = item.second;
        }
        py::object df = module().attr("yf").attr("download")(**kw);
        // The symbol is upper-cased so that "aapl" still matches an "AAPL" column label.
        if (py::len(tickers) == 1) drop_ticker_level(df, upper(korvane::str_of(tickers[0])));
        df = self.attr("_standardize_columns")(df);
        // The frame is stored only after standardisation succeeds, so a failing download or rename
        // leaves no entry behind.
        cache[py::str(key)] = df.attr("copy")(py::arg("deep") = true);
        korvane::log_info(logger, "Successfully loaded yfinance data: " + shape_text(df));
        return df;
    });
}

}  // namespace feed_hub
