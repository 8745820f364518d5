#include "korvane/pgconnect.hpp"

#include <algorithm>
#include <string>

namespace korvane::pg {

namespace {

// libpq takes tcp_user_timeout in milliseconds as a C int.
constexpr long kMaxSeconds = 2147483;
// PostgreSQL's own ceiling on max_connections: no server takes more.
constexpr long kMaxPoolSize = 262143;

// A setting that holds a whole number from lo to hi (digits only), else a
// ValueError naming it: "<name> must be a whole number <what>from lo to hi, not '...'".
long whole_setting(const char *name, long fallback, long lo, long hi, const char *what) {
    py::object raw = imp("os").attr("environ").attr("get")(name);
    if (raw.is_none()) return fallback;
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_Check(raw.ptr()) ? PyUnicode_AsUTF8AndSize(raw.ptr(), &size) : nullptr;
    if (chars == nullptr) PyErr_Clear();  // a lone surrogate: no digits either way
    std::string text = chars ? std::string(chars, static_cast<size_t>(size)) : "?";
    long value = 0;
    bool ok = !text.empty() && text.size() <= 7;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) value = value * 10 + (c - '0');
    }
    if (!ok || value < lo || value > hi)
        throw py::value_error(std::string(name) + " must be a whole number " + what + "from " + std::to_string(lo) +
                              " to " + std::to_string(hi) + ", not " + py::repr(raw).cast<std::string>());
    return value;
}

long seconds_setting(const char *name, long fallback) {
    return whole_setting(name, fallback, 0, kMaxSeconds, "of seconds ");
}

}  // namespace

const char *const kServerSettings[5][3] = {{"host", "POSTGRES_HOST", "localhost"},
                                           {"port", "POSTGRES_PORT", "5432"},
                                           {"database", "POSTGRES_DB", "korvane_ai"},
                                           {"user", "POSTGRES_USER", "korvane_user"},
                                           {"password", "POSTGRES_PASSWORD", "mosaic_lanterns"}};

std::string describe_server() {
    py::object env = imp("os").attr("environ");
    std::string out;
    for (int i = 0; i < 4; ++i) {
        py::object v = env.attr("get")(kServerSettings[i][1], kServerSettings[i][2]);
        out += std::string(i ? ", " : "") + kServerSettings[i][1] + "=" + py::str(v).cast<std::string>();
    }
    return out;
}

long pool_size() { return whole_setting("KORVANE_AI_DB_POOL_SIZE", 40, 1, kMaxPoolSize, ""); }

py::dict guard_keywords() {
    long connect = seconds_setting("KORVANE_AI_DB_CONNECT_TIMEOUT", 5);
    long dead = seconds_setting("KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT", 30);
    py::dict kw;
    if (connect > 0) kw["connect_timeout"] = connect;
    if (dead > 0) {
        // Probes start after half the time and fill the rest; TCP_USER_TIMEOUT
        // ends the connection once data or probes go unacknowledged that long.
        long idle = std::max(1L, dead / 2), interval = std::max(1L, dead / 10);
        kw["keepalives"] = 1;
        kw["keepalives_idle"] = idle;
        kw["keepalives_interval"] = interval;
        kw["keepalives_count"] = std::max(1L, (dead - idle) / interval);
        kw["tcp_user_timeout"] = dead * 1000;
    }
    return kw;
}

py::dict guarded(py::handle kw) {
    py::dict given(py::reinterpret_borrow<py::object>(kw)), out;
    py::dict from_dsn;
    if (given.contains("dsn") && !given["dsn"].is_none())
        from_dsn = imp("psycopg2.extensions").attr("parse_dsn")(given["dsn"]);
    for (auto item : guard_keywords())
        if (!given.contains(item.first) && !from_dsn.contains(item.first)) out[item.first] = item.second;
    for (auto item : given) out[item.first] = item.second;
    return out;
}

py::object connect(py::handle kw) { return imp("psycopg2").attr("connect")(**guarded(kw)); }

void import_driver() {
    for (const char *name : {"psycopg2", "psycopg2.extensions", "psycopg2.extras", "psycopg2.sql", "psycopg2.pool"})
        imp(name);
}

}  // namespace korvane::pg
