// Portfolio rows: one trading.portfolio row per balance update while database
// use is switched on.  Settings are read at every call; connections are kept
// in a small pool per settings so an update costs one insert and one commit,
// not a connection set-up.
#include "tracker.hpp"

#include "korvane/pgconnect.hpp"
#include "korvane/process.hpp"

#include <strings.h>

#include <cstdlib>

namespace tracker {

namespace {

constexpr const char *kInsert =
    "\n            INSERT INTO trading.portfolio \n"
    "            (balance, equity, margin, free_margin, timestamp)\n"
    "            VALUES (%s, %s, %s, %s, %s)\n            ";
constexpr Py_ssize_t kIdlePerSettings = 4;

py::handle own_writer;

py::object client() { return py::reinterpret_borrow<py::object>(KORVANE_ONCE(korvane::imp("psycopg2"))); }

// The process environment, read at every call (os.environ writes go through
// putenv, so this sees them) without the cost of os.environ's mapping layer.
py::object env_get(const char *name, const char *def) {
    const char *v = std::getenv(name);
    PyObject *o = PyUnicode_DecodeFSDefault(v != nullptr ? v : def);
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

bool db_enabled() {
    const char *v = std::getenv("KORVANE_AI_ENABLE_DB");
    if (v == nullptr) return false;
    bool ascii = true;
    for (const char *c = v; *c; ++c) ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
    if (ascii) return strcasecmp(v, "true") == 0;
    // Other text is lower-cased the way Python does it.
    return py::str(env_get("KORVANE_AI_ENABLE_DB", "false").attr("lower")()).equal(py::str("true"));
}

// Idle connections by settings.  A forked child leaves its parent's alone (the
// sockets are the parent's: kept, never used nor closed) and starts its own.
struct Pool {
    py::dict idle;
    pid_t pid = 0;
};

Pool &pool() {
    Pool *p = KORVANE_ONCE_AS(Pool *, new Pool());  // never destroyed: it outlives the interpreter
    if (p->pid != korvane::this_process()) {
        korvane::abandon(p->idle);
        p->idle = py::dict();
        p->pid = korvane::this_process();
    }
    return *p;
}

py::object checkout(py::handle key) {
    PyObject *lst = PyDict_GetItem(pool().idle.ptr(), key.ptr());
    while (lst != nullptr && PyList_GET_SIZE(lst) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(lst) - 1;
        py::object conn = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lst, last));
        if (PyList_SetSlice(lst, last, last + 1, nullptr) < 0) throw py::error_already_set();
        if (conn.attr("closed").cast<long>() == 0) return conn;
    }
    return py::none();
}

void checkin(py::handle key, py::object conn) {
    py::dict idle = pool().idle;
    if (!idle.contains(key)) idle[key] = py::list();
    py::list lst = idle[key];
    if (py::len(lst) < kIdlePerSettings) lst.append(conn);
    else conn.attr("close")();
}

void discard(py::handle conn) {
    for (const char *op : {"rollback", "close"}) {
        try {
            conn.attr(op)();
        } catch (py::error_already_set &) {
        }
    }
}

// One insert and commit on `conn`; the connection goes back to the pool only after a commit.
void write_row(py::handle key, py::object conn, double balance, py::handle timestamp) {
    try {
        py::object cur = conn.attr("cursor")();
        py::float_ b(balance);
        cur.attr("execute")(kInsert, py::make_tuple(b, b, py::float_(0.0), b, timestamp));
        conn.attr("commit")();
        cur.attr("close")();
    } catch (...) {
        discard(conn);
        throw;
    }
    checkin(key, std::move(conn));
}

}  // namespace

py::object save_portfolio_function() {
    return py::reinterpret_borrow<py::object>(own_writer);
}

void save_portfolio_native(py::handle self, double balance, py::handle timestamp) {
    try {
        py::object pg = client();
        if (!db_enabled()) return;
        py::tuple key = py::make_tuple(env_get("POSTGRES_HOST", "localhost"), env_get("POSTGRES_PORT", "5432"),
                                       env_get("POSTGRES_DB", "korvane_ai"), env_get("POSTGRES_USER", "korvane_user"),
                                       env_get("POSTGRES_PASSWORD", "mosaic_lanterns"));
        py::object conn = checkout(key);
        if (!conn.is_none()) {
            try {
                write_row(key, conn, balance, timestamp);
                return;
            } catch (py::error_already_set &e) {
                // A kept connection the server has dropped: once more on a new one.
                if (!e.matches(pg.attr("OperationalError")) && !e.matches(pg.attr("InterfaceError"))) throw;
            }
        }
        py::dict kw;
        const char *const names[] = {"host", "port", "database", "user", "password"};
        for (size_t i = 0; i < 5; ++i) kw[names[i]] = key[i];
        conn = korvane::pg::connect(kw);
        write_row(key, conn, balance, timestamp);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(self.attr("logger"), "Failed to save portfolio to database: " + korvane::error_text(e));
    }
}

void save_portfolio(py::object self, py::object balance, py::object timestamp) {
    save_portfolio_native(self, korvane::require_number(balance, "balance"), timestamp);
}

void set_own_writer(py::object fn) { own_writer = korvane::leak(std::move(fn)); }

}  // namespace tracker
