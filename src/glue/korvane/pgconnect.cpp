#include "korvane/pgconnect.hpp"

#include <algorithm>
#include <string>

namespace korvane::pg {

namespace {

// libpq takes tcp_user_timeout in milliseconds as a C int.
constexpr long kMaxSeconds = 2147483;

long seconds_setting(const char *name, long fallback) {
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
    if (!ok || value > kMaxSeconds)
        throw py::value_error(std::string(name) + " must be a whole number of seconds from 0 to " +
                              std::to_string(kMaxSeconds) + ", not " + py::repr(raw).cast<std::string>());
    return value;
}

}  // namespace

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
