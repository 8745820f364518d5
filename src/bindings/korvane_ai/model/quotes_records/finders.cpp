// Finders of bars: by limit, date range, symbol, timeframe, time, and the gap finder.
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

// Each finder checks its ids and limit first, leaves the {} slot of the SQL text to table_sql and
// passes values as %s parameters in tuple order.
void add_finders(py::module_ m, py::dict ns) {
    ns["get_latest_data"] = rec::class_method(
        m, "get_latest_data", "cls, symbol_id, timeframe_id, limit=100", "cls, symbol_id, timeframe_id, limit",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object limit) {
            require_ids(s, tf);
            require_int(limit, "limit");
            py::object q = table_sql(cls, "SELECT * FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                                          "ORDER BY time DESC LIMIT %s");
            // The tuple order s, tf, limit follows the three placeholders. Rows come back newest
            // first.
            return records_of(cls, rows_of(cls, q, py::make_tuple(s, tf, limit)));
        }),
        "Get latest market data for a symbol and timeframe (newest first, at most `limit`)");
    ns["get_data_by_date_range"] = rec::class_method(
        m, "get_data_by_date_range", "cls, symbol_id, timeframe_id, start_date, end_date",
        "cls, symbol_id, timeframe_id, start_date, end_date",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start, py::object end) {
            require_ids(s, tf);
            py::object q = table_sql(cls, "SELECT * FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                                          "AND time >= %s AND time <= %s ORDER BY time ASC");
            return records_of(cls, rows_of(cls, q, py::make_tuple(s, tf, start, end)));
        }),
        "Get market data within a date range (both bounds included, oldest first)");
    ns["get_data_by_symbol"] = rec::class_method(
        m, "get_data_by_symbol", "cls, symbol_id, limit=1000", "cls, symbol_id, limit",
        py::cpp_function([](py::object cls, py::object s, py::object limit) {
            // Only the symbol id is checked here, since there is no timeframe argument.
            korvane::require(s, korvane::Kind::Str, "symbol_id");
            require_int(limit, "limit");
            py::object q = table_sql(cls, "SELECT * FROM {} WHERE symbol_id = %s ORDER BY time DESC LIMIT %s");
            return records_of(cls, rows_of(cls, q, py::make_tuple(s, limit)));
        }),
        "Get market data for a symbol across all timeframes (newest first)");
    ns["get_data_by_timeframe"] = rec::class_method(
        m, "get_data_by_timeframe", "cls, timeframe_id, limit=1000", "cls, timeframe_id, limit",
        py::cpp_function([](py::object cls, py::object tf, py::object limit) {
            korvane::require(tf, korvane::Kind::Str, "timeframe_id");
            require_int(limit, "limit");
            py::object q = table_sql(cls, "SELECT * FROM {} WHERE timeframe_id = %s ORDER BY time DESC LIMIT %s");
            return records_of(cls, rows_of(cls, q, py::make_tuple(tf, limit)));
        }),
        "Get market data for a timeframe across all symbols (newest first)");
    // For example, with start given and end None, the text gets only "AND time >= %s" and params
    // become (s, tf, start, limit). Each optional bound adds its clause and its parameter
    // together, so the placeholders stay aligned.
    ns["get_data"] = rec::class_method(
        m, "get_data", "cls, symbol_id, timeframe_id, start_date=None, end_date=None, limit=1000",
        "cls, symbol_id, timeframe_id, start_date, end_date, limit",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start, py::object end,
                            py::object limit) {
            require_ids(s, tf);
            require_int(limit, "limit");
            // The newest `limit` bars inside the bounds, handed back oldest first.
            std::string text = "SELECT * FROM (SELECT * FROM {} WHERE symbol_id = %s AND timeframe_id = %s";
            py::list params;
            params.append(s);
            params.append(tf);
            if (!start.is_none()) {
                text += " AND time >= %s";
                params.append(start);
            }
            if (!end.is_none()) {
                text += " AND time <= %s";
                params.append(end);
            }
            // The inner DESC LIMIT picks the newest bars and the outer ASC reorders them. The
            // derived table needs an alias such as "recent".
            text += " ORDER BY time DESC LIMIT %s) AS recent ORDER BY time ASC";
            params.append(limit);
            return records_of(cls, rows_of(cls, table_sql(cls, text.c_str()), py::tuple(params)));
        }),
        "Bars of a symbol and timeframe within optional bounds (both included): the newest `limit`\n"
        "of them, oldest first");
    ns["find_by_time"] = rec::class_method(
        m, "find_by_time", "cls, symbol_id, timeframe_id, time", "cls, symbol_id, timeframe_id, time",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object time) -> py::object {
            require_ids(s, tf);
            // Only None is refused here; any other value goes to the where condition unchecked.
            if (time.is_none()) korvane::raise_arg_type("time", "datetime", time);
            py::dict cond;
            cond["time"] = time;
            cond["symbol_id"] = s;
            cond["timeframe_id"] = tf;
            py::object found = korvane::list_or_none(cls.attr("where")(cond), "find_by_time");
            // No match gives None. With several matches, the first in where's order is returned.
            if (found.is_none() || py::len(found) == 0) return py::none();
            return found[py::int_(0)];
        }),
        "The stored bar of a symbol and timeframe at `time` (a record that saves and deletes its row), or None");
    ns["get_data_gaps"] = rec::class_method(
        m, "get_data_gaps", "cls, symbol_id, timeframe_id, start_date, end_date",
        "cls, symbol_id, timeframe_id, start_date, end_date",
        py::cpp_function([](py::object cls, py::object s, py::object tf, py::object start, py::object end) {
            require_ids(s, tf);
            // generate_series steps from start to end by the timeframe's minutes. The left join
            // keeps the expected times with no stored bar, so each returned status is 'missing'.
            // The seven parameters are start, end, tf, s, tf, start, end.
            py::object q = table_sql(
                cls,
                "WITH time_series AS ( SELECT generate_series( %s::timestamp, %s::timestamp, "
                "(SELECT interval '1 minute' * minutes FROM timeframes WHERE id = %s) ) as expected_time ), "
                "actual_data AS ( SELECT time FROM {} WHERE symbol_id = %s AND timeframe_id = %s "
                "AND time >= %s AND time <= %s ) SELECT ts.expected_time, CASE WHEN ad.time IS NULL THEN 'missing' "
                "ELSE 'present' END as status FROM time_series ts LEFT JOIN actual_data ad "
                "ON ts.expected_time = ad.time WHERE ad.time IS NULL ORDER BY ts.expected_time");
            // The gap rows are returned as plain maps, not passed through records_of like the
            // other finders.
            return rows_of(cls, q, py::make_tuple(start, end, tf, s, tf, start, end));
        }),
        "Expected bar times without a stored bar in a date range (maps of expected_time and status)");
}

}  // namespace quotes
