// Candle measures of one bar, and the price and volume statistics of a symbol and timeframe.
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

namespace {

// A price is missing when it is null or zero.
bool present(py::handle v) { return !v.is_none() && py::bool_(py::reinterpret_borrow<py::object>(v)); }
// Shorthand for reading a record field by name; a missing attribute raises just as Python's
// getattr does.
py::object f(py::handle self, const char *name) { return self.attr(name); }
// Substitutes integer 0 for a missing price (None or zero) so the max and min in the shadow
// measures always compare numbers. For example, open None and close 12.5 give max(0, 12.5) = 12.5.
py::object or_zero(py::handle v) { return present(v) ? py::reinterpret_borrow<py::object>(v) : py::int_(0); }

// Only None or an exact float passes through unchanged. Any other type, including int and float
// subclasses (PyFloat_CheckExact rejects them), raises TypeError naming the calling method in op.
py::object float_or_none(py::object v, const char *op) {
    if (v.is_none() || PyFloat_CheckExact(v.ptr())) return v;
    throw py::type_error(std::string(op) + ": expected float or None, got " + Py_TYPE(v.ptr())->tp_name);
}

// Returns the first row of a query result, or None when there are no rows; rows must support len
// and integer indexing.
py::object first(py::handle rows) {
    return py::len(rows) > 0 ? py::object(py::reinterpret_borrow<py::object>(rows)[py::int_(0)]) : py::none();
}

// (current, past) closes `periods` bars apart, or None with too few bars.
py::object closes(py::object cls, py::object s, py::object tf, py::object periods) {
    // Both ids must be str and periods an int before any SQL is built, so a bad argument raises
    // without touching the database.
    require_ids(s, tf);
    require_int(periods, "periods");
    // Fetches the periods + 1 newest closes, newest first: row 0 is the current bar and row
    // `periods` is the bar that many steps earlier. For example, periods 3 fetches 4 rows and
    // pairs rows[0] with rows[3].
    py::object q = table_sql(cls, "SELECT close FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                                  "ORDER BY time DESC LIMIT %s");
    py::object rows = rows_of(cls, q, py::make_tuple(s, tf, (periods + py::int_(1))));
    // Fewer than periods + 1 rows means the past bar does not exist, so the answer is None. With
    // periods 0, the newest close is paired with itself.
    if (py::len(rows) < periods.cast<long long>() + 1) return py::none();
    return py::make_tuple(rows[py::int_(0)][py::str("close")], rows[periods][py::str("close")]);
}

// Registers fn in the class namespace under name as an instance method taking only self, built by
// rec::method with doc as its docstring.
void bar_measure(py::module_ m, py::dict ns, const char *name, const char *doc, py::object (*fn)(py::object)) {
    ns[name] = rec::method(m, name, "self", "self", py::cpp_function(fn), doc);
}

}  // namespace

// Adds two kinds of members to the namespace: per-bar measures computed from the record's own
// fields, and class methods that query the class's table for one symbol and timeframe.
void add_measures(py::module_ m, py::dict ns) {
    bar_measure(m, ns, "get_price_range", "Get price range (high - low)", [](py::object self) -> py::object {
        py::object h = f(self, "high"), l = f(self, "low");
        // Either bound missing (None or 0) gives 0.0; otherwise the plain difference in the
        // fields' own type. For example, high 105 and low 98 give 7.
        return present(h) && present(l) ? (h - l) : py::float_(0.0);
    });
    bar_measure(m, ns, "get_price_range_percentage", "Get price range as percentage of close",
                [](py::object self) -> py::object {
        py::object c = f(self, "close");
        // A missing or non-positive close gives 0.0 instead of a division. The range is read
        // through the get_price_range attribute, so a subclass override is used. For example,
        // range 7 over close 100 gives 7.0 percent.
        if (!present(c) || !py::bool_(c > py::int_(0)).cast<bool>()) return py::float_(0.0);
        return ((self.attr("get_price_range")() / c) * py::int_(100));
    });
    bar_measure(m, ns, "get_body_size", "Get candle body size", [](py::object self) -> py::object {
        py::object o = f(self, "open"), c = f(self, "close");
        // The body is abs(close - open); either price missing gives 0.0.
        if (!present(o) || !present(c)) return py::float_(0.0);
        return korvane::builtin("abs")((c - o));
    });
    bar_measure(m, ns, "get_upper_shadow", "Get upper shadow size", [](py::object self) -> py::object {
        py::object h = f(self, "high");
        if (!present(h)) return py::float_(0.0);
        // The upper shadow is high above the larger of open and close. For example, high 110, open
        // 100 and close 104 give 6.
        return (h - korvane::builtin("max")(or_zero(f(self, "open")), or_zero(f(self, "close"))));
    });
    bar_measure(m, ns, "get_lower_shadow", "Get lower shadow size", [](py::object self) -> py::object {
        py::object l = f(self, "low");
        if (!present(l)) return py::float_(0.0);
        // The lower shadow is the smaller of open and close above low. For example, open 100,
        // close 104 and low 98 give 2.
        return korvane::builtin("min")(or_zero(f(self, "open")), or_zero(f(self, "close"))) - l;
    });
    bar_measure(m, ns, "is_bullish", "Check if candle is bullish", [](py::object self) -> py::object {
        py::object c = f(self, "close"), o = f(self, "open");
        // A falsy close (None or 0) is returned as it is, and likewise a falsy open, so the answer
        // is then None or 0 rather than a bool.
        if (!py::bool_(c)) return c;
        if (!py::bool_(o)) return o;
        // The comparison is strict: equal open and close count as neither bullish nor bearish.
        return py::bool_(c > o);
    });
    bar_measure(m, ns, "is_bearish", "Check if candle is bearish", [](py::object self) -> py::object {
        py::object c = f(self, "close"), o = f(self, "open");
        if (!py::bool_(c)) return c;
        if (!py::bool_(o)) return o;
        return py::bool_(c < o);
    });
    bar_measure(m, ns, "is_doji", "Check if candle is a doji", [](py::object self) -> py::object {
        py::object r = self.attr("get_price_range")();
        // A zero range (high equals low, or either is missing, since get_price_range then returns
        // 0.0) counts as a doji and avoids dividing by zero.
        if (r.equal(py::int_(0))) return py::bool_(true);
        // Doji when the body is under a tenth of the range. For example, body 0.5 over range 7 is
        // about 0.07, so it is a doji.
        return py::bool_(py::bool_((self.attr("get_body_size")() / r) < py::float_(0.1)));
    });

    // Answers the newest close by time for the pair, or None when no bar matches; a close of any
    // type other than float raises TypeError.
    ns["get_latest_price"] = rec::class_method(m, "get_latest_price", "cls, symbol_id, timeframe_id",
                                               "cls, symbol_id, timeframe_id",
                                               py::cpp_function([](py::object cls, py::object s, py::object tf) {
        require_ids(s, tf);
        py::object q = table_sql(cls, "SELECT close FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                                      "ORDER BY time DESC LIMIT 1");
        py::object row = first(rows_of(cls, q, py::make_tuple(s, tf)));
        return float_or_none(row.is_none() ? row : py::object(row[py::str("close")]), "get_latest_price");
    }), "Get latest price for symbol and timeframe");
    ns["get_price_change"] = rec::class_method(m, "get_price_change", "cls, symbol_id, timeframe_id, periods=1",
                                               "cls, symbol_id, timeframe_id, periods",
                                               py::cpp_function([](py::object cls, py::object s, py::object tf,
                                                                   py::object periods) {
        // closes answers None when there are too few bars; otherwise current minus past, e.g. 105
        // - 100 = 5.0.
        py::object pair = closes(cls, s, tf, periods);
        if (pair.is_none()) return pair;
        return float_or_none((pair[py::int_(0)] - pair[py::int_(1)]), "get_price_change");
    }), "Get price change over specified periods");
    ns["get_price_change_percentage"] = rec::class_method(
        m, "get_price_change_percentage", "cls, symbol_id, timeframe_id, periods=1",
        "cls, symbol_id, timeframe_id, periods",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object periods) -> py::object {
            py::object pair = closes(cls, s, tf, periods);
            if (pair.is_none()) return pair;
            py::object cur = pair[py::int_(0)], past = pair[py::int_(1)];
            // A past close of zero gives None instead of a division. For example, 105 against 100
            // gives 5.0 percent.
            if (past.equal(py::int_(0))) return py::none();
            return float_or_none((((cur - past) / past) * py::int_(100)),
                                 "get_price_change_percentage");
        }),
        "Get price change percentage over specified periods");
    ns["get_high_low"] = rec::class_method(
        m, "get_high_low", "cls, symbol_id, timeframe_id, start_date, end_date",
        "cls, symbol_id, timeframe_id, start_date, end_date",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start,
                            py::object end) -> py::object {
            require_ids(s, tf);
            // An aggregate over no matching rows still returns one row of NULLs, which the present
            // check turns into None. A high or low of exactly 0 also gives None.
            py::object q = table_sql(cls, "SELECT MAX(high) as high, MIN(low) as low FROM {} WHERE symbol_id = %s "
                                          "AND timeframe_id = %s AND time >= %s AND time <= %s");
            py::object row = first(rows_of(cls, q, py::make_tuple(s, tf, start, end)));
            if (row.is_none() || !present(row[py::str("high")]) || !present(row[py::str("low")])) return py::none();
            py::dict out;
            out["high"] = row[py::str("high")];
            out["low"] = row[py::str("low")];
            return out;
        }),
        "Get high and low prices for a date range");
    ns["get_volume_data"] = rec::class_method(
        m, "get_volume_data", "cls, symbol_id, timeframe_id, start_date, end_date",
        "cls, symbol_id, timeframe_id, start_date, end_date",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start, py::object end) {
            require_ids(s, tf);
            // Both date bounds are inclusive. Rows come back oldest first, exactly as raw_query
            // returns them.
            py::object q = table_sql(cls, "SELECT time, volume, vwap FROM {} WHERE symbol_id = %s AND "
                                          "timeframe_id = %s AND time >= %s AND time <= %s ORDER BY time ASC");
            return rows_of(cls, q, py::make_tuple(s, tf, start, end));
        }),
        "Get volume data for a date range");
    ns["get_average_volume"] = rec::class_method(
        m, "get_average_volume", "cls, symbol_id, timeframe_id, periods=20", "cls, symbol_id, timeframe_id, periods",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object periods) {
            require_ids(s, tf);
            require_int(periods, "periods");
            // The subquery takes the newest `periods` bars first, since a LIMIT on the outer query
            // would only apply after AVG has collapsed everything to one row. With no bars, AVG is
            // NULL and the answer is None.
            py::object q = table_sql(cls, "SELECT AVG(volume) as avg_volume FROM (SELECT volume FROM {} "
                                          "WHERE symbol_id = %s AND timeframe_id = %s ORDER BY time DESC LIMIT %s) "
                                          "AS recent");
            py::object row = first(rows_of(cls, q, py::make_tuple(s, tf, periods)));
            return float_or_none(row.is_none() ? row : py::object(row[py::str("avg_volume")]), "get_average_volume");
        }),
        "Get average volume over specified periods");
}

}  // namespace quotes
