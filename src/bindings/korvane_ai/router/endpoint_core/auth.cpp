// Bearer authentication: a credential is an API key of a user (looked up by
// its SHA-256 among the active, unexpired keys; the user must be active), or
// the development token when the KORVANE_AI_DEV_TOKEN setting holds one.
#include "core.hpp"

#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

namespace core {
namespace {

namespace web = korvane::web;

// ApiKeyModel, imported at the first check
py::handle api_keys() {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    return KORVANE_ONCE(korvane::import_names(m, 2, "model.api_key_model", {"ApiKeyModel"})[0]);
}

py::dict identity(py::object id, py::object username, py::object role, bool active) {
    py::dict u;
    u["id"] = id;
    u["username"] = username;
    u["role"] = role;
    u["is_active"] = py::bool_(active);
    return u;
}

bool is_dev_token(py::handle token) {
    py::object dev = web::dev_token();  // unset or empty, the usual case, without a Python call
    if (dev.is_none()) return false;
    return py::bool_(korvane::imp("hmac").attr("compare_digest")(token.attr("encode")("utf-8"), dev));
}

py::dict check_credential(py::handle credentials) {
    py::object token = credentials.attr("credentials");
    korvane::require(token, korvane::Kind::Str, "credentials");
    if (is_dev_token(token)) return identity(py::str(dev_user_id), py::str("dev_user"), py::str("admin"), true);
    py::object user = api_keys().attr("_active_identity")(token);
    if (!user.is_none() && py::bool_(user["is_active"]))
        return identity(py::str(user["id"]), user["username"], user["role"], true);
    web::raise_http(401, "Invalid authentication token", web::bearer_challenge());
}

// The key lookup failed for want of a database (refused, dropped, no pooled
// connection free): the credential was never judged.
bool database_unreachable(py::error_already_set &e) {
    py::object pg = korvane::imp("psycopg2");
    return e.matches(pg.attr("OperationalError")) || e.matches(pg.attr("InterfaceError")) ||
           e.matches(korvane::imp("psycopg2.pool").attr("PoolError"));
}

// Every refusal ends as 401 "Authentication failed", and an outage as 503, so a
// client keeps a good key; the log line names the reason, never the credential.
py::dict authenticate(py::object credentials) {
    try {
        return check_credential(credentials);
    } catch (py::error_already_set &e) {
        korvane::log_error(logger, "Authentication error: " + korvane::error_text(e));
        if (database_unreachable(e)) web::raise_http(503, "Authentication unavailable");
    } catch (const std::exception &e) {
        korvane::log_error(logger, "Authentication error: " + korvane::error_text(e));
    }
    web::raise_http(401, "Authentication failed", web::bearer_challenge());
}

py::object role_check(const std::string &required, py::object current_user) {
    if (current_user.is_none() || !py::bool_(current_user)) web::raise_http(401, "Authentication required");
    py::object role = current_user.attr("get")("role");
    if (!PyUnicode_Check(role.ptr()) || !role.equal(py::str(required)))
        web::raise_http(403, "Role '" + required + "' required");
    return current_user;
}

py::object require_role(py::handle module_name, py::object self, py::object required_role) {
    korvane::require(required_role, korvane::Kind::Str, "required_role");
    std::string role = required_role.cast<std::string>();
    py::object checker = web::async_def(
        "role_checker",
        {korvane::pos("current_user", web::str_any_map(), web::fastapi("Depends")(self.attr("get_current_user")))},
        py::cpp_function([role](py::object user) { return role_check(role, user); }), nullptr,
        py::reinterpret_borrow<py::object>(module_name), web::str_any_map(), false);
    return web::fastapi("Depends")(checker);
}

}  // namespace

void add_auth(py::handle module_name, py::dict ns) {
    py::object mod = py::reinterpret_borrow<py::object>(module_name);
    py::object creds = web::fastapi_security("HTTPAuthorizationCredentials");
    py::object marker = web::fastapi("Depends")(security);
    ns["authenticate"] = korvane::staticmethod(korvane::python_def(
        "authenticate", "credentials", "credentials", py::cpp_function(&authenticate), py::dict(),
        "Check bearer credentials synchronously: the AuthenticatedUser, or HTTP 401", mod));
    ns["get_current_user"] = korvane::staticmethod(web::async_def(
        "get_current_user", {korvane::pos("credentials", creds, marker)}, py::cpp_function(&authenticate),
        "Get current authenticated user from token", mod, web::optional(web::str_any_map())));
    ns["require_auth"] = korvane::python_def(
        "require_auth", "self", "self",
        py::cpp_function([](py::object self) { return web::fastapi("Depends")(self.attr("get_current_user")); }),
        py::dict(), "Decorator to require authentication for routes", mod);
    ns["require_role"] = korvane::python_def(
        "require_role", "self, required_role", "self, required_role",
        py::cpp_function([module_name](py::object self, py::object role) { return require_role(module_name, self, role); }),
        py::dict(), "Decorator to require specific role for routes", mod);
    ns["require_admin"] = korvane::python_def(
        "require_admin", "self", "self",
        py::cpp_function([](py::object self) { return self.attr("require_role")("admin"); }), py::dict(),
        "Decorator to require admin role for routes", mod);
}

}  // namespace core
