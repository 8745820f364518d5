// The record base's connection pool.  All bookkeeping runs under the GIL;
// waiting for a free connection (lending.cpp) and connecting release it.
#include "base_model.hpp"

#include "korvane/pgconnect.hpp"

#include <poll.h>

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
    Slots *slots = nullptr;                                 // made on first use
    pid_t pid = 0;                                          // the process whose connections these are
    bool closed = false;
};

// Never destroyed: it must not outlive the interpreter with references in it.
Pool &kept_pool() { return *KORVANE_ONCE_AS(Pool *, new Pool()); }

void close_at_exit();

// The pool, as this process's own.  In a forked child the connections are its
// parent's, idle or lent: they are left alone (kept, never closed) and the child
// opens its own, closed by an exit handler of its own.
Pool &pool() {
    Pool &p = kept_pool();
    if (p.pid != this_process()) {
        for (auto &i : p.idle) abandon(i.conn);
        p.idle.clear();
        p.zones.clear();
        p.slots = nullptr;  // its lock may have been held by a thread the child does not have
        p.closed = false;
        p.pid = this_process();
        at_exit(py::cpp_function(&close_at_exit));
    }
    return p;
}

// Attribute names of the connection calls made at every borrow and return.
struct Names {
    py::handle closed, fileno, autocommit, rollback, status;
    long idle_status;
};
Names load_names() {
    return Names{intern_kept("closed"), intern_kept("fileno"), intern_kept("autocommit"), intern_kept("rollback"),
                 intern_kept("get_transaction_status"),
                 py::cast<long>(imp("psycopg2.extensions").attr("TRANSACTION_STATUS_IDLE"))};
}
const Names &names() { return KORVANE_ONCE_AS(Names, load_names()); }

void drop_idle(Pool &p) {
    std::vector<Idle> old;
    old.swap(p.idle);
    for (auto &i : old) close_quietly(i.conn);
}

Slots &slots(Pool &p) {
    if (p.slots == nullptr) {
        long size = pg::pool_size();  // KORVANE_AI_DB_POOL_SIZE
        p.slots = new_slots(size);  // never freed: a forked child leaves its parent's behind
    }
    return *p.slots;
}

// An idle connection whose socket has something to read was closed by the
// server (or told why it is closing it): it is not lent again.
bool looks_closed(py::handle conn) {
    const Names &n = names();
    if (py::cast<long>(conn.attr(n.closed)) != 0) return true;
    int fd = py::cast<int>(conn.attr(n.fileno)());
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
    Slots &sem = slots(p);
    if (!take_slot(sem, 60)) raise(imp("psycopg2.pool").attr("PoolError"), "no database connection became free within 60 s");
    Lease lease;
    lease.pid = p.pid;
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
        give_slot(sem);
        throw;
    }
    return lease;
}

void set_autocommit(py::handle conn, bool on) { conn.attr(names().autocommit) = py::bool_(on); }

void give_back(Lease &lease, bool ok) {
    if (lease.pid != this_process()) {
        // lent before this process was forked from its owner: nothing is sent on it here
        abandon(lease.conn);
        lease.conn = py::object();
        return;
    }
    Pool &p = pool();
    std::string zone = take_zone(p, lease.conn.ptr());
    bool keep = !p.closed && p.key.equal(lease.key);
    const Names &n = names();
    try {
        if (!ok) lease.conn.attr(n.rollback)();
        if (!py::bool_(lease.conn.attr(n.autocommit))) set_autocommit(lease.conn, true);
    } catch (py::error_already_set &) {
        keep = false;
    }
    keep = keep && py::cast<long>(lease.conn.attr(n.closed)) == 0 &&
           py::cast<long>(lease.conn.attr(n.status)()) == n.idle_status;
    if (keep) p.idle.push_back(Idle{lease.conn, zone});
    else close_quietly(lease.conn);
    lease.conn = py::object();
    if (p.slots) give_slot(*p.slots);
}

void refuse_foreign() {
    raise(imp("psycopg2").attr("InterfaceError"),
          "the connection belongs to the process that opened it (a forked child opens its own)");
}

bool connection_lost(py::error_already_set &e, const Lease &lease) {
    bool dead = py::cast<long>(lease.conn.attr(names().closed)) != 0;
    return dead && (e.matches(imp("psycopg2").attr("OperationalError")) ||
                    e.matches(imp("psycopg2").attr("InterfaceError")));
}

// Idle connections closed: at exit, before forking, or when a caller wants them gone.
void close_pool() {
    drop_idle(pool());
    forget_all_columns();
}

namespace {

void close_at_exit() {
    pool().closed = true;
    close_pool();
}

}  // namespace

void init_pool(py::module_ m) {
    pool();  // owned by this process from now on; its exit handler registered
    m.def("close_connections", &close_pool,
          "Close the idle pooled connections (lent ones close when they come back after a settings change).");
}

}  // namespace korvane::record
