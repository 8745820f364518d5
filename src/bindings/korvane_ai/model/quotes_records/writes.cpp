// Bulk upserts of bars, each list in one transaction on a pooled connection: all
// bars stored or none.  The bars go into a temporary table (COPY for values with a
// plain text form, psycopg2's own adaptation for any other), then one
// INSERT ... ON CONFLICT moves them.  A bar listed twice ends as one upsert per
// bar leaves it: the first one's broker, the last one's prices.
#include "quotes.hpp"

namespace rec = korvane::records;

namespace quotes {

namespace {

const char *const kUpdated[] = {"open", "high", "low", "close", "volume", "vwap", "spread", "bid", "ask"};
const char *const kStaging = "korvane_bars_in";
const char *const kSeq = "korvane_bar_seq";  // a bar's place in the list

py::object joined(const py::list &parts) { return korvane::imp("psycopg2.sql").attr("SQL")(", ").attr("join")(parts); }

// Temporary table, COPY/INSERT into it, then the upsert: statements from the class's declarations only.
void store(py::handle cls, Batch &b) {
    py::object sql = korvane::imp("psycopg2.sql");
    auto S = [&](const char *text) { return sql.attr("SQL")(text); };
    auto I = [&](py::handle name) { return sql.attr("Identifier")(name); };
    py::list cols, staged, picked, key, order, sets;
    py::list updated;
    for (const char *c : kUpdated) updated.append(py::str(c));
    for (const char *c : {"time", "symbol_id", "timeframe_id"}) updated.append(py::str(c));
    for (auto f : b.fillable) {
        cols.append(I(f));
        staged.append(I(f));
        // A column the upsert does not update (the broker) keeps the first of repeated bars,
        // as one upsert per bar would leave it.
        picked.append(updated.contains(f) ? I(f) : S("first_value({}) OVER w").attr("format")(I(f)));
    }
    staged.append(I(py::str(kSeq)));
    for (const char *k : {"symbol_id", "timeframe_id", "time"}) {
        key.append(I(py::str(k)));
        order.append(I(py::str(k)));
    }
    order.append(S("{} DESC").attr("format")(I(py::str(kSeq))));
    for (const char *c : kUpdated) sets.append(S("{} = EXCLUDED.{}").attr("format")(I(py::str(c)), I(py::str(c))));
    py::object table = table_sql(cls, "{}"), temp = I(py::str(kStaging));
    py::object create = S("CREATE TEMPORARY TABLE {} ON COMMIT DROP AS SELECT {}, 0::bigint AS {} FROM {} WITH NO DATA")
                            .attr("format")(temp, joined(cols), I(py::str(kSeq)), table);
    py::object copy = S("COPY {} ({}) FROM STDIN").attr("format")(temp, joined(staged));
    py::object insert = S("INSERT INTO {} ({}) VALUES %s").attr("format")(temp, joined(staged));
    py::object upsert = S("INSERT INTO {} ({}) SELECT DISTINCT ON ({}) {} FROM {} WINDOW w AS (PARTITION BY {} "
                          "ORDER BY {}) ORDER BY {} ON CONFLICT (time, symbol_id, timeframe_id) DO UPDATE SET {}")
                            .attr("format")(table, joined(cols), joined(key), joined(picked), temp, joined(key),
                                            I(py::str(kSeq)), joined(order), joined(sets));
    py::bytes data(b.copy.data());
    cls.attr("in_transaction")(py::cpp_function([&](py::object cur) {
        cur.attr("execute")(create);
        if (!b.copy.empty()) {
            py::object io = korvane::imp("io");
            bool utf8_conn = py::str(cur.attr("connection").attr("encoding")).cast<std::string>() == "UTF8";
            py::object file = utf8_conn ? io.attr("BytesIO")(data) : io.attr("StringIO")(data.attr("decode")("utf-8"));
            cur.attr("copy_expert")(copy, file, py::arg("size") = 1 << 18);
        }
        if (py::len(b.others) > 0)
            korvane::imp("psycopg2.extras").attr("execute_values")(cur, insert, b.others, py::arg("page_size") = 1000);
        cur.attr("execute")(upsert);
    }));
}

}  // namespace

void add_writes(py::module_ m, py::dict ns) {
    ns["insert_bulk_data"] = rec::class_method(
        m, "insert_bulk_data", "cls, data_list", "cls, data_list",
        py::cpp_function([](py::object cls, py::object data_list) -> bool {
            korvane::require(data_list, korvane::Kind::List, "data_list");
            if (py::len(data_list) == 0) return true;
            Batch b = gather(cls, data_list);
            try {
                store(cls, b);
                return true;
            } catch (py::error_already_set &e) {
                if (!e.matches(korvane::imp("psycopg2").attr("Error"))) throw;
                korvane::log_error(korvane::imp("logging").attr("getLogger")(),
                                   "Failed to insert bulk market data: " + korvane::error_text(e));
                return false;
            }
        }),
        "Upsert bars (maps of column -> value; other keys ignored) in one transaction.\n"
        "An existing (time, symbol_id, timeframe_id) bar gets the new prices, volume and quotes\n"
        "(of a bar listed twice, the last one's).\n"
        "True when every bar is stored; on a database failure nothing is stored and the answer is False.");
    ns["bulk_insert"] = rec::class_method(
        m, "bulk_insert", "cls, data_list", "cls, data_list",
        py::cpp_function([](py::object cls, py::object data_list) -> size_t {
            korvane::require(data_list, korvane::Kind::List, "data_list");
            if (py::len(data_list) == 0) return 0;
            Batch b = gather(cls, data_list);
            store(cls, b);
            return b.rows;
        }),
        "Upsert bars in one transaction and answer how many were given.  Only the columns of\n"
        "fillable_fields are stored (other keys are left out; a bool is stored as 1 or 0); a\n"
        "database failure stores nothing and is raised.");
}

}  // namespace quotes
