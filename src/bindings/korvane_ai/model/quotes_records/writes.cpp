// Bulk upserts of bars, each list in one transaction (one COPY and one upsert):
// all bars stored or none.
#include "quotes.hpp"

#include "sql/copy_text.hpp"

#include <string_view>
#include <vector>

namespace rec = korvane::records;

namespace quotes {

namespace {

const char *const kUpdated[] = {"open", "high", "low", "close", "volume", "vwap", "spread", "bid", "ask"};

py::object sql_mod() { return korvane::imp("psycopg2.sql"); }
py::object ident(py::handle name) { return sql_mod().attr("Identifier")(name); }
py::object joined(py::list parts) { return sql_mod().attr("SQL")(", ").attr("join")(parts); }

// One value in COPY text form.  Aware date-times become naive local times, the
// form the table keeps; anything without a form of its own goes as its text.
void append_value(std::string &out, py::handle v) {
    namespace sql = korvane::core::sql;
    static py::handle dt = korvane::leak(korvane::imp("datetime"));
    PyObject *o = v.ptr();
    if (o == Py_None) return sql::append_copy_null(out);
    if (PyBool_Check(o)) {
        out += (o == Py_True) ? 't' : 'f';
        return;
    }
    if (PyFloat_Check(o)) return sql::append_copy_double(out, PyFloat_AS_DOUBLE(o));
    py::object text;
    if (PyUnicode_Check(o)) {
        text = py::reinterpret_borrow<py::object>(v);
    } else if (py::isinstance(v, dt.attr("date")) || py::isinstance(v, dt.attr("time"))) {
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (py::isinstance(v, dt.attr("datetime")) && !value.attr("tzinfo").is_none())
            value = value.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
        text = value.attr("isoformat")();
    } else {
        text = py::str(v);  // int, UUID, Decimal, numpy scalars ...
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (utf8 == nullptr) throw py::error_already_set();
    sql::append_copy_text(out, std::string_view(utf8, static_cast<size_t>(n)));
}

// The maps as COPY text rows over the fillable columns (\N where a map lacks one).
std::string copy_rows(py::list fillable, py::handle data_list, bool refuse_unknown) {
    std::vector<py::str> cols;
    for (auto f : fillable) cols.push_back(py::reinterpret_borrow<py::str>(f));
    std::string out;
    out.reserve(static_cast<size_t>(py::len(data_list)) * 160);
    for (auto item : data_list) {
        if (!PyDict_Check(item.ptr()))
            throw py::type_error(std::string("market data items must be dicts, not ") + Py_TYPE(item.ptr())->tp_name);
        if (refuse_unknown) {
            for (auto kv : py::reinterpret_borrow<py::dict>(item))
                if (!fillable.contains(kv.first))
                    throw py::value_error("unknown market data field " + py::repr(kv.first).cast<std::string>() +
                                          " (fields: " + py::str(py::str(", ").attr("join")(fillable)).cast<std::string>() +
                                          ")");
        }
        for (size_t i = 0; i < cols.size(); ++i) {
            if (i) out += '\t';
            PyObject *v = PyDict_GetItemWithError(item.ptr(), cols[i].ptr());
            if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
            append_value(out, v ? py::handle(v) : py::handle(Py_None));
        }
        out += '\n';
    }
    return out;
}

// Every row through one connection and one transaction: COPY into a scratch table,
// then one upsert of its rows on (time, symbol_id, timeframe_id).  A bar listed
// twice ends as row-by-row upserts leave it: the first one's broker, the last one's
// prices.  Rolled back and re-raised on failure.
void store(py::handle cls, const std::string &rows) {
    py::list fillable = cls.attr("fillable_fields");
    py::list cols, picked, sets;
    for (auto f : fillable) {
        cols.append(ident(f));
        picked.append(py::str(f).equal(py::str("broker_id"))
                          ? sql_mod().attr("SQL")("first_value({}) OVER w").attr("format")(ident(f))
                          : ident(f));
    }
    for (const char *c : kUpdated)
        sets.append(sql_mod().attr("SQL")("{} = EXCLUDED.{}").attr("format")(ident(py::str(c)), ident(py::str(c))));
    py::list parts = py::str(cls.attr("table_name")).attr("split")(".");
    py::object table = sql_mod().attr("Identifier")(*parts), scratch = ident(py::str("korvane_bars_in"));
    py::object key = sql_mod().attr("SQL")("time, symbol_id, timeframe_id");
    py::object pg = korvane::imp("psycopg2");
    py::object env = korvane::imp("os").attr("environ");
    auto setting = [&](const char *var, const char *def) { return env.attr("get")(var, def); };
    py::object conn = pg.attr("connect")(
        py::arg("host") = setting("POSTGRES_HOST", "localhost"), py::arg("port") = setting("POSTGRES_PORT", "5432"),
        py::arg("database") = setting("POSTGRES_DB", "korvane_ai"),
        py::arg("user") = setting("POSTGRES_USER", "korvane_user"),
        py::arg("password") = setting("POSTGRES_PASSWORD", "mosaic_lanterns"));
    auto run = [&](py::object cur, const char *text, py::object a, py::object b = {}, py::object c = {},
                   py::object d = {}) {
        py::object q = sql_mod().attr("SQL")(text);
        q = !b ? q.attr("format")(a) : !c ? q.attr("format")(a, b) : !d ? q.attr("format")(a, b, c)
                                                                        : q.attr("format")(a, b, c, d);
        cur.attr("execute")(q);
    };
    try {
        py::object cur = conn.attr("cursor")();
        run(cur, "CREATE TEMP TABLE {} ON COMMIT DROP AS SELECT {} FROM {} WITH NO DATA", scratch, joined(cols), table);
        run(cur, "ALTER TABLE {} ADD COLUMN korvane_ord BIGSERIAL", scratch);
        py::object copy = sql_mod().attr("SQL")("COPY {} ({}) FROM STDIN").attr("format")(scratch, joined(cols));
        cur.attr("copy_expert")(copy, korvane::imp("io").attr("BytesIO")(py::bytes(rows)));
        py::object upsert = sql_mod().attr("SQL")(
            "INSERT INTO {} ({}) SELECT DISTINCT ON ({}) {} FROM {} "
            "WINDOW w AS (PARTITION BY {} ORDER BY korvane_ord) ORDER BY {}, korvane_ord DESC "
            "ON CONFLICT ({}) DO UPDATE SET {}");
        cur.attr("execute")(upsert.attr("format")(table, joined(cols), key, joined(picked), scratch, key, key, key,
                                                  joined(sets)));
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
            std::string rows = copy_rows(cls.attr("fillable_fields"), data_list, false);
            try {
                store(cls, rows);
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
            // unknown keys refused before any SQL
            std::string rows = copy_rows(cls.attr("fillable_fields"), data_list, true);
            store(cls, rows);
            return py::len(data_list);
        }),
        "Upsert bars in one transaction and answer how many were stored.  Every key of every map\n"
        "must be a column of fillable_fields (ValueError before any SQL); a database failure\n"
        "stores nothing and is raised.");
}

}  // namespace quotes
