// Where webhooks may go and how one is sent.  A target whose host resolves to
// a loopback, link-local, private, multicast or otherwise non-global address is
// refused unless a setting allows it (a webhook must not reach services behind
// the firewall); the check runs again at every delivery, on the addresses the
// request then really connects to, so a name that changes its answer later
// gains nothing.  Redirects are never followed.
#include "hooks.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace hooks {

namespace {

// parse fills every field of a Url. port is always set, and path also carries the query, so it can
// be sent as the request target as it stands.
struct Url {
    std::string scheme, host, path;
    int port = 0;
};

Url parse(const std::string &url) {
    py::object parts = korvane::imp("urllib.parse").attr("urlsplit")(url);
    Url u;
    u.scheme = parts.attr("scheme").cast<std::string>();
    py::object host = parts.attr("hostname");
    if (host.is_none()) throw py::value_error("webhook_url has no host");
    u.host = host.cast<std::string>();
    py::object port = parts.attr("port");  // ValueError for a port out of range
    u.port = port.is_none() ? (u.scheme == "https" ? 443 : 80) : port.cast<int>();
    u.path = parts.attr("path").cast<std::string>();
    if (u.path.empty()) u.path = "/";
    std::string query = parts.attr("query").cast<std::string>();
    if (!query.empty()) u.path += "?" + query;
    return u;
}

bool blocked(py::handle ip) {
    for (const char *flag : {"is_loopback", "is_link_local", "is_private", "is_multicast", "is_reserved",
                             "is_unspecified"}) {
        if (py::bool_(ip.attr(flag))) return true;
    }
    // This last test catches addresses that carry none of the flags above but are still not
    // globally reachable.
    return !py::bool_(ip.attr("is_global"));
}

// getaddrinfo answers for the host, each address checked.
py::list resolve(const Url &u, bool allow) {
    py::object socket = korvane::imp("socket");
    // Each answer is a tuple of (family, type, proto, canonname, sockaddr). Asking only for
    // SOCK_STREAM keeps out duplicate answers for other socket types.
    py::list infos = socket.attr("getaddrinfo")(u.host, u.port, 0, socket.attr("SOCK_STREAM"));
    // When private targets are allowed, the answers go back unchecked.
    if (allow) return infos;
    py::object ip_address = korvane::imp("ipaddress").attr("ip_address");
    for (py::handle info : infos) {
        std::string text = py::str(info[py::int_(4)][py::int_(0)]).cast<std::string>();
        py::object ip = ip_address(text.substr(0, text.find('%')));  // no IPv6 zone index
        py::object mapped = py::getattr(ip, "ipv4_mapped", py::none());
        if (!mapped.is_none()) ip = mapped;
        // One blocked answer refuses the whole host, even when its other answers are global.
        if (blocked(ip)) {
            throw py::value_error("webhook_url host " + u.host + " resolves to a loopback, link-local, private or "
                                  "multicast address (" + py::str(ip).cast<std::string>() +
                                  "); set webhook_allow_private or KORVANE_AI_WEBHOOK_ALLOW_PRIVATE=1 to allow it");
        }
    }
    // The caller gets the very list that was checked, so it can connect only to these addresses.
    return infos;
}

// A null pointer (an unset variable) is false. The match ignores case, so "TRUE" and "On" count as
// true, while "2" or "" do not.
bool truthy_text(const char *v) {
    if (v == nullptr) return false;
    std::string s(v);
    for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace

bool allow_private(py::handle self) {
    py::object cfg = self.attr("config");
    // The config key counts only when config is a dict. A false or missing key falls through to
    // the environment variable, so either one is enough to allow private targets.
    if (PyDict_Check(cfg.ptr()) && py::bool_(cfg.attr("get")("webhook_allow_private", false))) return true;
    return truthy_text(std::getenv("KORVANE_AI_WEBHOOK_ALLOW_PRIVATE"));
}

double webhook_timeout(py::handle self) {
    py::object cfg = self.attr("config");
    py::object v = PyDict_Check(cfg.ptr()) ? py::object(cfg.attr("get")("webhook_timeout", 5.0)) : py::float_(5.0);
    // bool is rejected even though Python's bool is an int subclass.
    if (PyBool_Check(v.ptr()) || (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))) {
        throw py::type_error("webhook_timeout must be a number of seconds");
    }
    double t = v.cast<double>();
    // NaN fails t > 0 and infinity fails isfinite, so both raise ValueError, as do 0 and negative
    // values.
    if (!(t > 0) || !std::isfinite(t)) throw py::value_error("webhook_timeout must be a positive number of seconds");
    return t;
}

std::size_t queue_size(py::handle config) {
    py::object v = PyDict_Check(config.ptr()) ? py::object(config.attr("get")("webhook_queue_size", 1000))
                                              : py::int_(1000);
    // The exact check keeps out bool and int subclasses. For example, True raises TypeError here,
    // and 0 raises ValueError below.
    if (!PyLong_CheckExact(v.ptr())) throw py::type_error("webhook_queue_size must be an int");
    long long n = v.cast<long long>();  // OverflowError when huge
    if (n < 1) throw py::value_error("webhook_queue_size must be at least 1");
    return std::size_t(n);
}

void check_target(const std::string &url, bool allow) {
    py::object parts = korvane::imp("urllib.parse").attr("urlsplit")(url);
    std::string scheme = parts.attr("scheme").cast<std::string>();
    if ((scheme != "http" && scheme != "https") || !py::bool_(parts.attr("netloc")))
        throw py::value_error("webhook_url must be an http or https URL");
    // Only the address check matters here; the resolved list is discarded.
    resolve(parse(url), allow);
}

int post_once(const Delivery &d) {
    Url u = parse(d.url);
    // Resolving again at every delivery applies the check to what the name answers now.
    py::list infos = resolve(u, d.allow_private);
    py::object socket = korvane::imp("socket");
    // Connect to an address that was just checked, not to whatever a second lookup answers.
    py::object sock;
    // last keeps the most recent OSError, so that when every address fails, that error is the one
    // raised.
    std::optional<py::error_already_set> last;
    for (py::handle info : infos) {
        py::object s = socket.attr("socket")(info[py::int_(0)], info[py::int_(1)], info[py::int_(2)]);
        s.attr("settimeout")(d.timeout);
        try {
            s.attr("connect")(info[py::int_(4)]);
            sock = s;
            break;
        } catch (py::error_already_set &e) {
            s.attr("close")();
            // The socket is closed first either way. Errors that are not OSError propagate at once
            // instead of trying the next address.
            if (!e.matches(PyExc_OSError)) throw;
            last = e;
        }
    }
    if (!sock) {
        if (last) throw *last;
        throw py::value_error("webhook_url host " + u.host + " has no address");
    }
    py::object http = korvane::imp("http.client");
    py::object conn;
    if (u.scheme == "https") {
        py::object ctx = korvane::imp("ssl").attr("create_default_context")();
        // Passing server_hostname makes TLS check the certificate against the host name, not
        // against the IP address it connected to.
        sock = ctx.attr("wrap_socket")(sock, py::arg("server_hostname") = u.host);
        conn = http.attr("HTTPSConnection")(u.host, u.port, py::arg("timeout") = d.timeout, py::arg("context") = ctx);
    } else {
        conn = http.attr("HTTPConnection")(u.host, u.port, py::arg("timeout") = d.timeout);
    }
    // With sock already set, http.client sends over this socket and does not open a connection of
    // its own, which would do an unchecked lookup.
    conn.attr("sock") = sock;
    py::dict headers;
    for (const auto &[k, v] : d.headers) headers[py::str(k)] = py::str(v);
    try {
        conn.attr("request")("POST", u.path, py::arg("body") = py::bytes(d.body), py::arg("headers") = headers);
        py::object resp = conn.attr("getresponse")();
        // Any status comes back, including 3xx, because http.client does not follow redirects.
        int status = resp.attr("status").cast<int>();
        resp.attr("close")();
        conn.attr("close")();
        return status;
    } catch (...) {
        conn.attr("close")();
        throw;
    }
}

}  // namespace hooks
