// Class-level finders and raw statements.  Caller-given column names are
// checked against the class's declarations before any SQL is composed.
#include "base_model.hpp"

#include "korvane/numbers.hpp"

namespace korvane::record {

namespace {

// Any collections.abc.Mapping is accepted and turned into a dict, so later code can iterate pairs
// and the keyword path of from_row can unpack it; anything else raises TypeError before a
// connection is borrowed.
py::dict require_conditions(py::handle conditions) {
    if (!py::isinstance(conditions, imp("collections.abc").attr("Mapping")))
        throw py::type_error("conditions must be a mapping of column -> value");
    return py::dict(py::reinterpret_borrow<py::object>(conditions));
}

// "SELECT * FROM t [WHERE ...] [ORDER BY created_at, pk] [LIMIT n]" and its parameters.
std::pair<std::string, py::list> select(const Decl &d, py::dict conditions, Columns &cols, long long limit,
                                        bool count = false, long long offset = 0) {
    // Callers have already checked that every condition key is a declared column, but the kept
    // column list may lag behind the table. One unknown key is enough to re-read the table once,
    // which is why the loop stops at the first miss.
    for (auto kv : conditions) {
        if (!cols.has(kv.first)) {  // a column the kept list does not know: read the table again
            cols.refresh();
            break;
        }
    }
    // The count form shares the WHERE building below but skips ordering, limit and offset, because
    // the callers pass 0 for both of those.
    std::string q = (count ? "SELECT COUNT(*) AS n FROM " : "SELECT * FROM ") + d.from;
    py::list params;
    bool first = true;
    // Keys join with AND in the dict's order. A None value becomes IS NULL rather than a
    // parameter. For example, {"user_id": 5, "deleted_at": None} gives WHERE user_id = %s AND
    // deleted_at IS NULL (names quoted by qident) and one parameter, 5. That value goes through
    // adapt, told by cols.json whether the column is JSON.
    for (auto kv : conditions) {
        q += first ? " WHERE " : " AND ";
        first = false;
        if (kv.second.is_none()) {
            q += qident(kv.first) + " IS NULL";
        } else {
            q += qident(kv.first) + " = %s";
            params.append(adapt(kv.second, cols.json(kv.first)));
        }
    }
    // Rows are ordered by created_at, then the primary key, each only when the table has that
    // column, so where_page offsets step through a repeatable order. If neither column exists, no
    // ORDER BY is written.
    std::vector<std::string> order;
    if (!count && cols.has(py::str("created_at"))) order.push_back(qident(py::str("created_at")));
    if (!count && !d.pk.is_none() && cols.has(d.pk)) order.push_back(qident(d.pk));
    for (size_t i = 0; i < order.size(); ++i) q += (i ? ", " : " ORDER BY ") + order[i];
    // Zero means "no clause" for both numbers. They are C++ integers, so putting them straight
    // into the text carries no caller string. For example, limit 20 and offset 40 append " LIMIT
    // 20 OFFSET 40".
    if (limit > 0) q += " LIMIT " + std::to_string(limit);
    if (offset > 0) q += " OFFSET " + std::to_string(offset);
    return {q, params};
}

// Every condition key is checked against the declarations before any SQL is composed. A DataError
// from the database (a value the column's type rejects) yields an empty list instead of an
// exception, to match the "finds nothing" rule of find and count.
py::list find_rows(py::handle cls, py::dict conditions, long long limit, long long offset = 0) {
    DeclRef d = declared(cls);
    for (auto kv : conditions) require_column(*d, kv.first, "column");
    py::object rows;
    try {
        rows = with_columns(*d, [&](py::object cur, Columns &cols) -> py::object {
            auto [q, params] = select(*d, conditions, cols, limit, false, offset);
            cur.attr(KORVANE_NAME("execute"))(q, py::tuple(params));
            return fetch_dicts(cur);
        }, Tx::Read);
    } catch (py::error_already_set &e) {
        // A value the column cannot hold (e.g. text that is no UUID) equals no row.
        if (e.matches(imp("psycopg2").attr("DataError"))) return py::list();
        throw;
    }
    py::list out;
    // Records are built only after with_columns has returned the fetched dicts. Each goes through
    // from_row, so it is marked stored and its save updates that row.
    for (auto row : rows) out.append(from_row(cls, row));
    return out;
}

// A dict stays as it is, for %(name)s placeholders, and None means no parameters. Any other
// iterable is read value by value, each passed through adapt with the JSON flag off, and handed to
// psycopg2 as a tuple.
py::object run_params(py::handle params) {
    if (params.is_none() || PyDict_Check(params.ptr())) return py::reinterpret_borrow<py::object>(params);
    py::list out;
    for (auto p : params) out.append(adapt(p, false));
    return py::tuple(out);
}

// The SQL may be a str or a psycopg2.sql Composable. The rows flag chooses both the result
// (fetched dicts or rowcount) and the transaction kind, Read or Write.
py::object execute_raw(py::handle sql_text, py::handle params, bool rows) {
    if (!PyUnicode_Check(sql_text.ptr()) && !py::isinstance(sql_text, sql().attr("Composable")))
        raise_arg_type("sql", "str", sql_text);
    py::object p = run_params(params);
    return with_cursor([&](py::object cur) -> py::object {
        // Without parameters, execute gets the text alone, so psycopg2 does no % interpolation and
        // a literal % in the SQL needs no doubling.
        if (p.is_none()) cur.attr(KORVANE_NAME("execute"))(sql_text);
        else cur.attr(KORVANE_NAME("execute"))(sql_text, p);
        if (rows) return fetch_dicts(cur);
        return cur.attr("rowcount");
    }, rows ? Tx::Read : Tx::Write);
}

// Wraps a C++ callable as a classmethod whose first parameter is named cls. Extra py::arg values
// and a trailing docstring pass through to cpp_function.
template <typename F, typename... Extra>
py::object cm(const char *name, F &&f, const Extra &...extra) {
    return classmethod(py::cpp_function(std::forward<F>(f), py::name(name), py::arg("cls"), extra...));
}

}  // namespace

void init_queries(py::dict ns) {
    ns["find"] = cm("find", [](py::object cls, py::object key) -> py::object {
        DeclRef d = declared(cls);
        if (d->pk.is_none()) throw py::value_error(d->name + " declares no primary key");
        // With no primary key declared, find raises ValueError even for a None id. Otherwise a
        // None id answers None without touching the database.
        if (key.is_none()) return py::none();
        py::dict cond;
        cond[d->pk] = key;
        py::list found = find_rows(cls, cond, 1);  // a malformed key finds nothing
        return py::len(found) > 0 ? py::object(found[0]) : py::none();
    }, py::arg("id"), "The record whose primary key equals `id`, or None.");
    ns["where"] = cm("where", [](py::object cls, py::object conditions) {
        return find_rows(cls, require_conditions(conditions), 0);
    }, py::arg("conditions"), "Records whose columns equal every value of `conditions` (None matches NULL).");
    ns["all"] = cm("all", [](py::object cls) { return find_rows(cls, py::dict(), 0); }, "Every record of the table.");
    // One page in the database: the order of where/all, LIMIT and OFFSET, so a
    // listing reads its page and never the whole table.
    ns["where_page"] = cm("where_page", [](py::object cls, py::object conditions, py::object limit, py::object offset) {
        // None and {} both select every row. The limit must be at least 1 and the offset not
        // negative. For example, page 3 at 20 per page is limit=20, offset=40.
        py::dict cond = conditions.is_none() ? py::dict() : require_conditions(conditions);
        require(limit, Kind::Int, "limit");
        require(offset, Kind::Int, "offset");
        long long n = to_int<long long>(limit, "long long"), skip = to_int<long long>(offset, "long long");
        if (n < 1) throw py::value_error("limit must be at least 1");
        if (skip < 0) throw py::value_error("offset must not be negative");
        return find_rows(cls, cond, n, skip);
    }, py::arg("conditions"), py::arg("limit"), py::arg("offset") = 0,
       "At most `limit` records matching `conditions` (every record when None or empty), from\n"
       "position `offset` of the order where() and all() answer in.");
    // Only a str field name is accepted here; find_rows then requires it to be a declared column.
    // LIMIT 1 with the usual order picks the earliest match by created_at or primary key.
    ns["find_by"] = cm("find_by", [](py::object cls, py::object field, py::object value) -> py::object {
        py::dict cond;
        if (!PyUnicode_Check(field.ptr())) raise_arg_type("field", "str", field);
        cond[field] = value;
        py::list found = find_rows(cls, cond, 1);
        return py::len(found) > 0 ? py::object(found[0]) : py::none();
    }, py::arg("field"), py::arg("value"), "A record whose column `field` equals `value`, or None.");
    ns["count"] = cm("count", [](py::object cls, py::object conditions) {
        py::dict cond = conditions.is_none() ? py::dict() : require_conditions(conditions);
        DeclRef d = declared(cls);
        for (auto kv : cond) require_column(*d, kv.first, "column");
        try {
            return with_columns(*d, [&](py::object cur, Columns &cols) -> py::object {
                auto [q, params] = select(*d, cond, cols, 0, true);
                cur.attr(KORVANE_NAME("execute"))(q, py::tuple(params));
                return cur.attr("fetchone")()[py::int_(0)];
            }, Tx::Read);
        } catch (py::error_already_set &e) {
            // As in find_rows, a value the column cannot hold counts as matching nothing, so count
            // answers 0.
            if (e.matches(imp("psycopg2").attr("DataError"))) return py::object(py::int_(0));
            throw;
        }
    }, py::arg("conditions") = py::none(), "Number of records matching `conditions`.");
    ns["create"] = cm("create", [](py::object cls, py::kwargs fields) -> py::object {
        // Calling the class runs whatever __init__ it has, unlike from_row's direct fill. The
        // record is returned only when save answers truthy.
        py::object rec = cls(**fields);
        return rec.attr("save")().cast<bool>() ? rec : py::none();
    }, "Build a record from keyword fields and save it; the record, or None when saving failed.");
    ns["raw_query"] = cm("raw_query", [](py::object, py::object sql_text, py::object params) {
        return execute_raw(sql_text, params, true);
    }, py::arg("sql"), py::arg("params") = py::none(), "Run a %s-parameterised query; rows as dicts.  Autocommit: one statement (or one\n"
       "query string) is one transaction; it runs once more on a new connection when the pooled\n"
       "one turns out closed, so statements that write belong in raw_command or in_transaction.");
    ns["raw_command"] = cm("raw_command", [](py::object, py::object sql_text, py::object params) {
        return execute_raw(sql_text, params, false);
    }, py::arg("sql"), py::arg("params") = py::none(), "Run a %s-parameterised statement; the affected row count.  Autocommit: one statement\n"
       "(or one query string) is one transaction, never run twice.");
    // Many parameter rows for one statement, all or nothing (e.g. a bulk upsert).
    ns["raw_command_many"] = cm("raw_command_many", [](py::object, py::object sql_text, py::object rows) {
        if (!PyUnicode_Check(sql_text.ptr()) && !py::isinstance(sql_text, sql().attr("Composable")))
            raise_arg_type("sql", "str", sql_text);
        // Each parameter row is prepared as in raw_command. An empty input returns 0 without
        // borrowing a connection. The answer is the number of parameter rows sent, not the rows
        // affected; execute_batch groups them 200 statements per round trip.
        py::list params;
        for (auto row : rows) params.append(run_params(row));
        if (py::len(params) == 0) return py::int_(0);
        with_cursor([&](py::object cur) -> py::object {
            imp("psycopg2.extras").attr("execute_batch")(cur, sql_text, params, py::arg("page_size") = 200);
            return py::none();
        });
        return py::int_(py::len(params));
    }, py::arg("sql"), py::arg("rows"),
       "Run a %s-parameterised statement once per parameter row, in one transaction; the number of rows.");
    // Several statements (e.g. COPY into a temporary table, then one upsert from it) on one
    // pooled connection.  The body runs once: it is the caller's code, whose effects may
    // reach beyond the transaction, so a connection lost under it is the caller's error.
    ns["in_transaction"] = cm("in_transaction", [](py::object, py::object body) {
        // The callable check comes before with_cursor, so a wrong argument fails without borrowing
        // a connection or opening a transaction.
        if (!PyCallable_Check(body.ptr())) raise_arg_type("body", "callable", body);
        return with_cursor([&](py::object cur) -> py::object { return body(cur); }, Tx::Body);
    }, py::arg("body"),
       "Call body(cursor) on a pooled connection in one transaction: committed when it returns\n"
       "(its answer is returned), rolled back when it raises.  The cursor is only valid inside.");
    // Records of rows that raw_query answered: built like find's, so their save updates the row.
    ns["from_row"] = cm("from_row", [](py::object cls, py::object row) {
        // Any Mapping is accepted and converted to a dict, which from_row either fills from
        // directly or unpacks as keyword arguments to the class.
        if (!py::isinstance(row, imp("collections.abc").attr("Mapping")))
            raise_arg_type("row", "dict", row);
        return from_row(cls, py::dict(row));
    }, py::arg("row"), "A record of a row the database returned (e.g. by raw_query), marked as stored.");
}

}  // namespace korvane::record
