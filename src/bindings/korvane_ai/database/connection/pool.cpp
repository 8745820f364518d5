// DatabaseConnection's pool: settings, opening and closing.  The pool serves
// the process that opened it: a forked child opens its own and never uses nor
// closes its parent's.
#include "connection.hpp"

#include "korvane/pgconnect.hpp"
#include "korvane/process.hpp"

namespace dbconn {

namespace {

const auto &kSettings = korvane::pg::kServerSettings;

// Connection keywords: the constructor's values, else the environment read now.
py::dict settings(py::handle self) {
    py::dict given = self.attr("_settings"), out;
    py::object env = korvane::imp("os").attr("environ");
    for (auto &s : kSettings) {
        py::object v = given[s[0]];
        out[s[0]] = v.is_none() ? env.attr("get")(s[1], s[2]) : v;
    }
    return out;
}

bool owned(py::handle self) {
    py::object owner = py::getattr(self, "_owner", py::none());
    return !owner.is_none() && py::cast<long>(owner) == korvane::this_process();
}

}  // namespace

void init_impl(py::object self, py::object host, py::object port, py::object database, py::object user,
               py::object password, py::object min_connections, py::object max_connections) {
    korvane::require(host, korvane::Kind::Str, "host", true);
    if (!port.is_none() && !korvane::is_exact(port, korvane::Kind::Str) && !korvane::is_exact(port, korvane::Kind::Int))
        korvane::raise_arg_type("port", "str", port);
    korvane::require(database, korvane::Kind::Str, "database", true);
    korvane::require(user, korvane::Kind::Str, "user", true);
    korvane::require(password, korvane::Kind::Str, "password", true);
    korvane::require(min_connections, korvane::Kind::Int, "min_connections");
    korvane::require(max_connections, korvane::Kind::Int, "max_connections");
    long lo = min_connections.cast<long>(), hi = max_connections.cast<long>();
    if (lo < 0 || hi < 1 || lo > hi)
        throw py::value_error("need 0 <= min_connections <= max_connections and max_connections >= 1");
    py::dict given;
    given["host"] = host;
    given["port"] = port;
    given["database"] = database;
    given["user"] = user;
    given["password"] = password;
    self.attr("_settings") = given;
    self.attr("min_connections") = min_connections;
    self.attr("max_connections") = max_connections;
    self.attr("pool") = py::none();
    self.attr("_owner") = py::none();  // the process that opened `pool`
}

void connect(py::object self) {
    py::object inherited = self.attr("pool");
    if (!inherited.is_none()) {
        if (owned(self)) return;
        // A forked child's copy of its parent's pool: its sockets are the parent's,
        // so it is kept as it is, never used nor closed.
        korvane::abandon(inherited);
        self.attr("pool") = py::none();
    }
    py::object pool_cls = korvane::imp("psycopg2.pool").attr("ThreadedConnectionPool");
    // A pool with min_connections > 0 connects here, so a bad setting fails now.
    py::object pool =
        pool_cls(self.attr("min_connections"), self.attr("max_connections"), **korvane::pg::guarded(settings(self)));
    if (py::cast<long>(self.attr("min_connections")) == 0) {
        py::object conn = pool.attr("getconn")();
        pool.attr("putconn")(conn);
    }
    self.attr("pool") = pool;
    self.attr("_owner") = py::int_(korvane::this_process());
}

void close_pool(py::object self) {
    py::object pool = self.attr("pool");
    bool mine = owned(self);
    self.attr("pool") = py::none();
    if (pool.is_none()) return;
    if (!mine) {
        korvane::abandon(pool);  // the parent's sessions: nothing is sent on them from here
        return;
    }
    pool.attr("closeall")();
}

}  // namespace dbconn
