// Bulk upserts of bars, each list in one transaction: all bars stored or none.
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

namespace {

const char *const kUpdated[] = {"open", "high", "low", "close", "volume", "vwap", "spread", "bid", "ask"};

// INSERT ... ON CONFLICT (time, symbol_id, timeframe_id) DO UPDATE over the fillable columns.
py::object upsert_statement(py::handle cls) {
    py::object sql = korvane::imp("psycopg2.sql");
    py::list cols, marks, sets;
    for (auto f : cls.attr("fillable_fields")) {
        cols.append(sql.attr("Identifier")(f));
        marks.append(sql.attr("Placeholder")());
    }
    for (const char *c : kUpdated)
        sets.append(sql.attr("SQL")("{} = EXCLUDED.{}").attr("format")(sql.attr("Identifier")(c),
                                                                        sql.attr("Identifier")(c)));
    py::list parts = py::str(cls.attr("table_name")).attr("split")(".");
    return sql.attr("SQL")("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (time, symbol_id, timeframe_id) "
                           "DO UPDATE SET {}")
        .attr("format")(sql.attr("Identifier")(*parts), sql.attr("SQL")(", ").attr("join")(cols),
                        sql.attr("SQL")(", ").attr("join")(marks), sql.attr("SQL")(", ").attr("join")(sets));
}

// One parameter row per map, in fillable order (None where a map lacks a column).
py::list parameter_rows(py::handle cls, py::handle data_list, bool refuse_unknown) {
    py::list fillable = cls.attr("fillable_fields");
    py::list rows;
    for (auto item : data_list) {
        if (!PyDict_Check(item.ptr()))
            throw py::type_error(std::string("market data items must be dicts, not ") + Py_TYPE(item.ptr())->tp_name);
        py::dict map = py::reinterpret_borrow<py::dict>(item);
        if (refuse_unknown) {
            for (auto kv : map)
                if (!fillable.contains(kv.first))
                    throw py::value_error("unknown market data field " + py::repr(kv.first).cast<std::string>() +
                                          " (fields: " + py::str(py::str(", ").attr("join")(fillable)).cast<std::string>() +
                                          ")");
        }
        py::list row;
        for (auto f : fillable) row.append(map.attr("get")(f));
        rows.append(py::tuple(row));
    }
    return rows;
}

// Every row through one connection and one transaction; rolled back and re-raised on failure.
void run_in_transaction(py::object statement, py::list rows) {
    py::object pg = korvane::imp("psycopg2");
    korvane::imp("psycopg2.extras").attr("register_uuid")();
    py::object env = korvane::imp("os").attr("environ");
    auto setting = [&](const char *var, const char *def) { return env.attr("get")(var, def); };
    py::object conn = pg.attr("connect")(
        py::arg("host") = setting("POSTGRES_HOST", "localhost"), py::arg("port") = setting("POSTGRES_PORT", "5432"),
        py::arg("database") = setting("POSTGRES_DB", "korvane_ai"),
        py::arg("user") = setting("POSTGRES_USER", "korvane_user"),
        py::arg("password") = setting("POSTGRES_PASSWORD", "mosaic_lanterns"));
    try {
        py::object cur = conn.attr("cursor")();
        korvane::imp("psycopg2.extras").attr("execute_batch")(cur, statement, rows, py::arg("page_size") = 500);
        conn.attr("commit")();
        cur.attr("close")();
        conn.attr("close")();
    } catch (...) {
        for (const char *op : {"rollback", "close"}) {
            try {
                conn.attr(op)();
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
}

}  // namespace

void add_writes(py::module_ m, py::dict ns) {
    ns["insert_bulk_data"] = rec::class_method(
        m, "insert_bulk_data", "cls, data_list", "cls, data_list",
        py::cpp_function([](py::object cls, py::object data_list) -> bool {
            korvane::require(data_list, korvane::Kind::List, "data_list");
            if (py::len(data_list) == 0) return true;
            py::object statement = upsert_statement(cls);
            py::list rows = parameter_rows(cls, data_list, false);
            try {
                run_in_transaction(statement, rows);
                return true;
            } catch (py::error_already_set &e) {
                if (!e.matches(korvane::imp("psycopg2").attr("Error"))) throw;
                korvane::log_error(korvane::imp("logging").attr("getLogger")(),
                                   "Failed to insert bulk market data: " + korvane::error_text(e));
                return false;
            }
        }),
        "Upsert bars (maps of column -> value; other keys ignored) in one transaction.\n"
        "An existing (time, symbol_id, timeframe_id) bar gets the new prices, volume and quotes.\n"
        "True when every bar is stored; on a database failure nothing is stored and the answer is False.");
    ns["bulk_insert"] = rec::class_method(
        m, "bulk_insert", "cls, data_list", "cls, data_list",
        py::cpp_function([](py::object cls, py::object data_list) -> size_t {
            korvane::require(data_list, korvane::Kind::List, "data_list");
            if (py::len(data_list) == 0) return 0;
            py::object statement = upsert_statement(cls);
            py::list rows = parameter_rows(cls, data_list, true);  // unknown keys refused before any SQL
            run_in_transaction(statement, rows);
            return py::len(rows);
        }),
        "Upsert bars in one transaction and answer how many were stored.  Every key of every map\n"
        "must be a column of fillable_fields (ValueError before any SQL); a database failure\n"
        "stores nothing and is raised.");
}

}  // namespace quotes
