// PostgreSQL store of the runs (trading.backtest_runs), used while
// KORVANE_AI_ENABLE_DB is "true"; every value travels as a %s parameter.
#include "engine.hpp"

#include "korvane/pgconnect.hpp"

namespace engine {

namespace {

// os.environ is read on each call, so changes to the environment between calls take effect,
// including for db_enabled.
std::string env(const char *name, const char *def) {
    return korvane::imp("os").attr("environ").attr("get")(name, def).cast<std::string>();
}

// Connection settings: the engine's db_* entries when the holder passed them, else the environment.
py::object connect(py::handle self) {
    py::object cfg = self.attr("config");
    auto pick = [&](const char *key, const char *var, const char *def) -> py::object {
        // A key present in config is used as given. Otherwise the environment text, or the
        // default, is used, so the port arrives as a string such as "5432".
        if (cfg.contains(key)) return cfg[key];
        return py::str(env(var, def));
    };
    py::dict kw;
    kw["host"] = pick("db_host", "POSTGRES_HOST", "localhost");
    kw["port"] = pick("db_port", "POSTGRES_PORT", "5432");
    kw["database"] = pick("db_name", "POSTGRES_DB", "korvane_ai");
    kw["user"] = pick("db_user", "POSTGRES_USER", "korvane_user");
    kw["password"] = pick("db_password", "POSTGRES_PASSWORD", "mosaic_lanterns");
    // A new connection is opened for every db_execute call.
    return korvane::pg::connect(kw);
}

// Values json cannot encode, such as dates, are written through str.
py::object json_text(py::handle v) {
    return korvane::imp("json").attr("dumps")(v, py::arg("default") = korvane::builtin("str"));
}

}  // namespace

// Only "true", in any letter case, turns database use on; "1" or "yes" leave it off.
bool db_enabled() {
    std::string v = env("KORVANE_AI_ENABLE_DB", "false");
    for (auto &c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "true";
}

// record_of_row reads rows by position in this order, so any reordering must be matched there and
// in add_run_ops.
const char *const kRunColumns =
    "backtest_id, model_id, symbol, start_date, end_date, initial_balance, commission, slippage, status, results, "
    "error, created_at, completed_at";

// Runs `sql` with `params`; answers the fetched rows when `fetch`.
py::list db_execute(py::handle self, const std::string &sql, py::tuple params, bool fetch) {
    py::object conn = connect(self);
    py::list rows;
    try {
        // trading.backtest_runs comes from the package's migrations.
        py::object cur = conn.attr("cursor")();
        // Every value goes as a parameter; only the fixed statement text is built by
        // concatenation.
        cur.attr("execute")(sql, params);
        if (fetch) rows = cur.attr("fetchall")();
        // The commit follows every statement, SELECTs included.
        conn.attr("commit")();
        cur.attr("close")();
    } catch (...) {
        conn.attr("close")();
        throw;
    }
    conn.attr("close")();
    return rows;
}

// Does nothing while database use is off. The insert has the server set created_at with NOW() and
// completed_at to NULL, and each update stamps completed_at with NOW(). Store errors are logged,
// not raised, so run_config goes on.
void db_store(py::handle self, py::handle rec, bool insert) {
    if (!db_enabled()) return;
    try {
        if (insert) {
            db_execute(self, std::string("INSERT INTO trading.backtest_runs (") + kRunColumns +
                              ") VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, NOW(), NULL)",
                    py::make_tuple(rec.attr("backtest_id"), rec.attr("model_id"), rec.attr("symbol"),
                                   rec.attr("start_date"), rec.attr("end_date"), rec.attr("initial_balance"),
                                   rec.attr("commission"), rec.attr("slippage"), rec.attr("status"),
                                   json_text(rec.attr("results")), rec.attr("error")),
                    false);
        } else {
            db_execute(self,
                    "UPDATE trading.backtest_runs SET status = %s, results = %s, error = %s, completed_at = NOW() "
                    "WHERE backtest_id = %s",
                    py::make_tuple(rec.attr("status"), json_text(rec.attr("results")), rec.attr("error"),
                                   rec.attr("backtest_id")),
                    false);
        }
    } catch (py::error_already_set &e) {
        // Errors outside Exception, such as KeyboardInterrupt, still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        // First line only: the server's DETAIL lines quote row values.
        std::string text = korvane::error_text(e);
        korvane::log_error(self.attr("logger"), "Failed to store backtest run: " + text.substr(0, text.find('\n')));
    }
}

}  // namespace engine
