// Figures the market data controller answers: price changes over several
// periods, statistics of a symbol and timeframe, and a summary of the table.
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

namespace {

// Builds the entry for one period. closes is newest first, so index p holds the close p bars
// before index 0. Change stays None with too few closes or when either close is None, and the
// percentage also stays None on a zero past close. For example, closes [110, 108, 100] with p 2
// give change 10 and 10.0 percent.
py::object change_entry(py::list closes, long long p) {
    py::dict e;
    e["periods"] = p;
    e["change"] = py::none();
    e["change_percentage"] = py::none();
    if (static_cast<long long>(py::len(closes)) > p) {
        py::object cur = closes[0], past = closes[static_cast<size_t>(p)];
        if (!cur.is_none() && !past.is_none()) {
            e["change"] = (cur - past);
            if (!past.equal(py::int_(0))) e["change_percentage"] = (((cur - past) / past) * py::int_(100));
        }
    }
    return e;
}

}  // namespace

void add_stats(py::module_ m, py::dict ns) {
    ns["get_price_changes"] = rec::class_method(
        m, "get_price_changes", "cls, symbol_id, timeframe_id, periods=None", "cls, symbol_id, timeframe_id, periods",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object periods) {
            require_ids(s, tf);
            // A None periods becomes the default list [1, 7, 30]; any other value must already be
            // a list.
            if (periods.is_none()) periods = py::list(py::make_tuple(1, 7, 30));
            korvane::require(periods, korvane::Kind::List, "periods");
            long long most = 0;
            for (auto p : periods) {
                require_int(p, "periods");
                long long v = p.cast<long long>();
                // Every period is checked to be a non-negative int before the query runs; most
                // keeps the largest one, which is 0 for an empty list.
                if (v < 0) throw py::value_error("periods must not be negative");
                most = std::max(most, v);
            }
            // One query for the newest closes that the longest period needs.
            py::object q = table_sql(cls, "SELECT close FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                                          "ORDER BY time DESC LIMIT %s");
            py::list closes;
            // most + 1 rows cover every period. For example, [1, 7, 30] fetches 31 closes, and an
            // empty list still fetches one row for the latest price.
            for (auto row : rows_of(cls, q, py::make_tuple(s, tf, most + 1))) closes.append(row[py::str("close")]);
            py::list changes;
            for (auto p : periods) changes.append(change_entry(closes, p.cast<long long>()));
            py::dict out;
            // The latest price is None when the pair has no bars.
            out["latest_price"] = py::len(closes) ? py::object(closes[0]) : py::none();
            out["changes"] = changes;
            return out;
        }),
        "Latest close and, per period in `periods` (default 1, 7, 30 bars), the change of the close\n"
        "over that many bars and as a percentage; None where there are too few bars");
    ns["get_statistics"] = rec::class_method(
        m, "get_statistics", "cls, symbol_id, timeframe_id, start_date=None, end_date=None",
        "cls, symbol_id, timeframe_id, start_date, end_date",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start, py::object end) {
            require_ids(s, tf);
            // ARRAY_AGG with ORDER BY followed by [1] picks the earliest bar's open and the latest
            // bar's close within the same single aggregate pass.
            std::string text =
                "SELECT COUNT(*) AS bar_count, MIN(time) AS first_time, MAX(time) AS last_time, "
                "(ARRAY_AGG(open ORDER BY time ASC))[1] AS first_open, (ARRAY_AGG(close ORDER BY time DESC))[1] "
                "AS last_close, MAX(high) AS highest_high, MIN(low) AS lowest_low, AVG(close) AS average_close, "
                "STDDEV_POP(close) AS close_std, SUM(volume) AS total_volume, AVG(volume) AS average_volume "
                "FROM {} WHERE symbol_id = %s AND timeframe_id = %s";
            py::list params;
            params.append(s);
            params.append(tf);
            // Each bound is added only when given, and its parameter is appended in the same order
            // as its placeholder.
            if (!start.is_none()) {
                text += " AND time >= %s";
                params.append(start);
            }
            if (!end.is_none()) {
                text += " AND time <= %s";
                params.append(end);
            }
            py::object rows = rows_of(cls, table_sql(cls, text.c_str()), py::tuple(params));
            // An aggregate without GROUP BY returns one row even with no bars: bar_count 0 and
            // NULL in every other column.
            py::dict row = py::len(rows) ? py::dict(rows[py::int_(0)]) : py::dict();
            py::dict out;
            out["symbol_id"] = s;
            out["timeframe_id"] = tf;
            out["start_date"] = json_value(start);
            out["end_date"] = json_value(end);
            // Every column of the row is copied as JSON-ready, so times become ISO text.
            for (auto kv : row) out[kv.first] = json_value(kv.second);
            py::object o = row.attr("get")("first_open"), c = row.attr("get")("last_close");
            out["price_change"] = py::none();
            out["price_change_percentage"] = py::none();
            if (!o.is_none() && !c.is_none()) {
                out["price_change"] = (c - o);
                // The change runs from the first open to the last close. A zero first open leaves
                // the percentage None. For example, open 100 and close 90 give -10 and -10.0
                // percent.
                if (!o.equal(py::int_(0))) out["price_change_percentage"] = (((c - o) / o) * py::int_(100));
            }
            return out;
        }),
        "Statistics of the bars of a symbol and timeframe within optional bounds (both included):\n"
        "bar count, first and last time, first open and last close with their change, highest high,\n"
        "lowest low, mean and population deviation of the close, total and mean volume (JSON-ready)");
    ns["get_summary"] = rec::class_method(m, "get_summary", "cls", "cls", py::cpp_function([](py::object cls) {
        py::object total = table_sql(cls, "SELECT COUNT(*) AS total_bars, COUNT(DISTINCT symbol_id) AS symbols, "
                                          "COUNT(DISTINCT timeframe_id) AS timeframes, MIN(time) AS first_time, "
                                          "MAX(time) AS last_time FROM {}");
        py::object per = table_sql(cls, "SELECT symbol_id, timeframe_id, COUNT(*) AS bar_count, MIN(time) AS "
                                        "first_time, MAX(time) AS last_time FROM {} GROUP BY symbol_id, timeframe_id "
                                        "ORDER BY symbol_id, timeframe_id");
        // The totals query has no GROUP BY, so it always returns exactly one row, even for an
        // empty table.
        py::dict out = json_value(rows_of(cls, total, py::tuple())[py::int_(0)]);
        py::list series;
        for (auto row : rows_of(cls, per, py::tuple())) series.append(json_value(row));
        out["series"] = series;
        return out;
    }), "Summary of all stored bars: totals, distinct symbols and timeframes, time span, and per\n"
        "symbol and timeframe the bar count and time span (JSON-ready)");
}

}  // namespace quotes
