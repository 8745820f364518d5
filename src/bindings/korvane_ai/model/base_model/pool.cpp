// The record base's connection pool.  All bookkeeping runs under the GIL;
// waiting for a free connection (a threading semaphore) and connecting release it.
#include "base_model.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane::record {

namespace {

struct Idle {
    py::object conn;
    std::string zone;  // the UTC offset its session was set to
};

struct Pool {
    py::object key = py::none();
    std::vector<Idle> idle;
    std::vector<std::pair<PyObject *, std::string>> zones;  // lent connections and their session offsets
    py::object slots;                                     // threading.BoundedSemaphore, made on first use
    pid_t pid = getpid();
    bool closed = false;
};

// Never destroyed: it must not outlive the interpreter with references in it.
Pool &pool() {
    static Pool *p = new Pool();
    return *p;
}

const char *const kSettings[][3] = {{"host", "POSTGRES_HOST", "localhost"},
                                    {"port", "POSTGRES_PORT", "5432"},
                                    {"database", "POSTGRES_DB", "korvane_ai"},
                                    {"user", "POSTGRES_USER", "korvane_user"},
                                    {"password", "POSTGRES_PASSWORD", "mosaic_lanterns"}};

py::tuple settings() {
    py::object env = imp("os").attr("environ");
    py::tuple key(5);
    for (size_t i = 0; i < 5; ++i) key[i] = env.attr("get")(kSettings[i][1], kSettings[i][2]);
    return key;
}

// Naive timestamps are local wall-clock times: NOW() follows the local UTC offset,
// checked at each borrow so a pooled session follows daylight-saving changes.
std::string local_offset() {
    py::object now = imp("datetime").attr("datetime").attr("now")().attr("astimezone")();
    long minutes = static_cast<long>(now.attr("utcoffset")().attr("total_seconds")().cast<double>()) / 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                  std::labs(minutes) % 60);
    return buf;
}

void set_zone(py::handle conn, const std::string &zone) {
    py::object cur = conn.attr("cursor")();
    cur.attr("execute")("SET TIME ZONE INTERVAL %s HOUR TO MINUTE", py::make_tuple(zone));
    cur.attr("close")();
    conn.attr("commit")();
}

py::object open_connection(py::tuple key) {
    py::dict kw;
    for (size_t i = 0; i < 5; ++i) kw[kSettings[i][0]] = key[i];
    py::object conn = imp("psycopg2").attr("connect")(**kw);
    try {
        py::object ext = imp("psycopg2.extensions");
        imp("psycopg2.extras").attr("register_uuid")(py::arg("conn_or_curs") = conn);
        // NUMERIC as float so stored amounts mix with float arithmetic.
        static py::handle numeric = leak(ext.attr("new_type")(
            ext.attr("DECIMAL").attr("values"), "KORVANE_NUMERIC",
            py::cpp_function([](py::object v, py::object) -> py::object {
                return v.is_none() ? v : py::object(py::float_(v));
            })));
        ext.attr("register_type")(numeric, conn);
        conn.attr("autocommit") = true;  // Tx::Block turns it off for its transaction
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    return conn;
}

void drop_idle(Pool &p) {
    std::vector<Idle> old;
    old.swap(p.idle);
    for (auto &i : old) close_quietly(i.conn);
}

py::object slots(Pool &p) {
    if (p.slots.is_none() || !p.slots) {
        long size = 40;
        py::object v = imp("os").attr("environ").attr("get")("KORVANE_AI_DB_POOL_SIZE");
        if (!v.is_none()) {
            size = std::strtol(py::str(v).cast<std::string>().c_str(), nullptr, 10);
            if (size < 1) throw py::value_error("KORVANE_AI_DB_POOL_SIZE must be a whole number of at least 1");
        }
        p.slots = imp("threading").attr("BoundedSemaphore")(size);
    }
    return p.slots;
}

// An idle connection whose socket has something to read was closed by the
// server (or told why it is closing it): it is not lent again.
bool looks_closed(py::handle conn) {
    if (py::cast<long>(conn.attr("closed")) != 0) return true;
    int fd = py::cast<int>(conn.attr("fileno")());
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

std::string take_zone(Pool &p, PyObject *conn) {
    for (auto it = p.zones.begin(); it != p.zones.end(); ++it) {
        if (it->first == conn) {
            std::string z = it->second;
            p.zones.erase(it);
            return z;
        }
    }
    return "";
}

}  // namespace

Lease borrow() {
    Pool &p = pool();
    if (p.pid != getpid()) {
        // A forked child must not use, nor close, its parent's sockets: leave them be.
        for (auto &i : p.idle) i.conn.release();
        p.idle.clear();
        p.zones.clear();
        p.slots = py::none();
        p.pid = getpid();
    }
    py::object sem = slots(p);
    if (!py::bool_(sem.attr("acquire")(py::arg("timeout") = 60)))
        raise(imp("psycopg2.pool").attr("PoolError"), "no database connection became free within 60 s");
    Lease lease;
    try {
        py::tuple key = settings();
        if (!p.key.equal(key)) {
            drop_idle(p);  // the settings changed: the old connections name another database
            forget_all_columns();
            p.key = key;
        }
        lease.key = key;
        std::string zone = local_offset(), had;
        while (!p.idle.empty()) {
            Idle i = std::move(p.idle.back());
            p.idle.pop_back();
            if (looks_closed(i.conn)) {
                close_quietly(i.conn);
                continue;
            }
            lease.conn = i.conn;
            lease.reused = true;
            had = i.zone;
            break;
        }
        if (!lease.conn) lease.conn = open_connection(key);
        try {
            if (had != zone) set_zone(lease.conn, zone);
        } catch (py::error_already_set &) {
            if (!lease.reused) throw;
            // a stale pooled connection: open a new one instead
            close_quietly(lease.conn);
            lease.conn = open_connection(key);
            lease.reused = false;
            set_zone(lease.conn, zone);
        }
        p.zones.emplace_back(lease.conn.ptr(), zone);
    } catch (...) {
        if (lease.conn) close_quietly(lease.conn);
        sem.attr("release")();
        throw;
    }
    return lease;
}

void set_autocommit(py::handle conn, bool on) { conn.attr("autocommit") = py::bool_(on); }

void give_back(Lease &lease, bool ok) {
    Pool &p = pool();
    std::string zone = take_zone(p, lease.conn.ptr());
    bool keep = !p.closed && p.pid == getpid() && p.key.equal(lease.key);
    try {
        if (!ok) lease.conn.attr("rollback")();
        if (!py::bool_(lease.conn.attr("autocommit"))) set_autocommit(lease.conn, true);
    } catch (py::error_already_set &) {
        keep = false;
    }
    keep = keep && py::cast<long>(lease.conn.attr("closed")) == 0 &&
           py::cast<long>(lease.conn.attr("get_transaction_status")()) ==
               py::cast<long>(imp("psycopg2.extensions").attr("TRANSACTION_STATUS_IDLE"));
    if (keep) p.idle.push_back(Idle{lease.conn, zone});
    else close_quietly(lease.conn);
    lease.conn = py::object();
    if (p.pid == getpid() && p.slots && !p.slots.is_none()) p.slots.attr("release")();
}

bool connection_lost(py::error_already_set &e, const Lease &lease) {
    bool dead = py::cast<long>(lease.conn.attr("closed")) != 0;
    return dead && (e.matches(imp("psycopg2").attr("OperationalError")) ||
                    e.matches(imp("psycopg2").attr("InterfaceError")));
}

// Idle connections closed: at exit, before forking, or when a caller wants them gone.
void close_pool() {
    drop_idle(pool());
    forget_all_columns();
}

void init_pool(py::module_ m) {
    m.def("close_connections", &close_pool,
          "Close the idle pooled connections (lent ones close when they come back after a settings change).");
    imp("atexit").attr("register")(py::cpp_function([]() {
        pool().closed = true;
        close_pool();
    }));
}

}  // namespace korvane::record
