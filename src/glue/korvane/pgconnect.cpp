#include "korvane/pgconnect.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::pg {

namespace {

// libpq takes tcp_user_timeout in milliseconds as a C int.
constexpr long kMaxSeconds = 2147483;
// PostgreSQL's own ceiling on max_connections: no server takes more.
constexpr long kMaxPoolSize = 262143;

// A setting's text; none for a value that is no UTF-8 (a lone surrogate).
std::optional<std::string> utf8(py::handle value) {
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8AndSize(value.ptr(), &size) : nullptr;
    if (chars == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(chars, static_cast<size_t>(size));
}

// A setting that holds a whole number from lo to hi (digits only), else a
// ValueError naming it: "<name> must be a whole number <what>from lo to hi, not '...'".
long whole_setting(const char *name, long fallback, long lo, long hi, const char *what) {
    py::object raw = imp("os").attr("environ").attr("get")(name);
    if (raw.is_none()) return fallback;
    std::string text = utf8(raw).value_or("?");  // a lone surrogate: no digits either way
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

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One port of the list as libpq's integer parse and range check take it.
bool usable_port(std::string_view p) {
    if (p.empty()) return true;  // the default port
    size_t i = 0;
    while (i < p.size() && blank(p[i])) ++i;
    if (i < p.size() && (p[i] == '+' || p[i] == '-')) ++i;
    bool negative = i > 0 && p[i - 1] == '-';
    size_t digits = i;
    long value = 0;
    for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) value = std::min(value * 10 + (p[i] - '0'), 100000L);
    if (i == digits) return false;
    while (i < p.size() && blank(p[i])) ++i;
    return i == p.size() && !negative && value >= 1 && value <= 65535;
}

size_t list_size(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), ',')) + 1; }

// How many servers libpq tries: the addresses of PGHOSTADDR when set, else the host names.
py::ssize_t host_count(py::handle env) {
    py::object hosts = env.attr("get")("PGHOSTADDR", "");
    if (py::len(hosts) == 0) hosts = env.attr("get")(kServerSettings[0][1], kServerSettings[0][2]);
    return py::len(hosts) == 0 ? 1 : hosts.attr("count")(",").cast<py::ssize_t>() + 1;
}

}  // namespace

void check_server_settings() {
    py::object env = imp("os").attr("environ");
    for (auto &s : kServerSettings)  // the value is not repeated: one of them is the password
        if (!utf8(env.attr("get")(s[1], s[2])))
            throw py::value_error(std::string(s[1]) + " must be UTF-8 text (the database driver sends no other)");
    py::object raw = env.attr("get")(kServerSettings[1][1], kServerSettings[1][2]);
    std::string port = *utf8(raw);
    size_t ports = list_size(port);
    std::string_view rest(port);
    bool ok = true;
    for (size_t n = 0; ok && n < ports; ++n) {
        size_t comma = std::min(rest.find(','), rest.size());
        ok = usable_port(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    ok = ok && (ports == 1 || static_cast<py::ssize_t>(ports) == host_count(env));
    if (!ok)
        throw py::value_error(std::string(kServerSettings[1][1]) +
                              " must be a whole number from 1 to 65535 (or a comma-separated list of them, one per "
                              "host of " + kServerSettings[0][1] + "), not " + py::repr(raw).cast<std::string>());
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
