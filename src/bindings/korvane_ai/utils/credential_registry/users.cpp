// Settings, the connection step and the API users.
#include "registry.hpp"

#include "korvane/pgconnect.hpp"

namespace registry {

namespace {

using korvane::Kind;
using korvane::require;

// A non-empty dict is used as it is, not merged with any defaults, so keys it omits stay absent;
// None or an empty dict is replaced by settings read from the POSTGRES_* environment variables,
// each with a fallback.
void init_impl(py::object self, py::object db_config) {
    require(db_config, Kind::Dict, "db_config", true);
    if (!db_config.is_none() && py::len(db_config) > 0) {
        self.attr("db_config") = db_config;
        return;
    }
    py::object env = korvane::imp("os").attr("environ");
    py::dict cfg;
    cfg["host"] = env.attr("get")("POSTGRES_HOST", "localhost");
    // A port taken from the environment stays a string, while a caller's db_config passes through
    // with whatever types it holds.
    cfg["port"] = env.attr("get")("POSTGRES_PORT", "5432");
    cfg["database"] = env.attr("get")("POSTGRES_DB", "korvane_ai");
    cfg["user"] = env.attr("get")("POSTGRES_USER", "korvane_user");
    cfg["password"] = env.attr("get")("POSTGRES_PASSWORD", "mosaic_lanterns");
    self.attr("db_config") = cfg;
}

py::object get_connection(py::object self) {
    // The flag is compared in lower case, so "TRUE" enables the database but "1" or "yes" does
    // not.
    std::string v = text(korvane::imp("os").attr("environ").attr("get")("KORVANE_AI_ENABLE_DB", "false").attr("lower")());
    if (v != "true") {
        // Every with_cursor call starts here, so while the database is disabled every method fails
        // at this point: the create methods re-raise the error, and the others answer None, [] or
        // False.
        PyErr_SetString(PyExc_RuntimeError,
                        "Database operations are disabled. Set KORVANE_AI_ENABLE_DB=true to enable.");
        throw py::error_already_set();
    }
    // The time limits are defaults: an entry of db_config of the same name wins.
    return korvane::pg::connect(py::dict(self.attr("db_config")));
}

// is_admin is passed to the database unchecked, and the id that RETURNING gives back is answered
// as str; failures are logged and re-raised, like create_api_key.
py::str create_user(py::object self, py::object username, py::object email, py::object password,
                    py::object is_admin) {
    require(username, Kind::Str, "username");
    require(email, Kind::Str, "email");
    require(password, Kind::Str, "password");
    py::object id;
    try {
        id = with_cursor(self, true, [&](py::object cur) -> py::object {
            py::object bc = korvane::imp("bcrypt");
            // gensalt makes a fresh salt on each call, so the same password is stored under a
            // different hash every time; the hash is decoded so it can be stored as text.
            py::object hashed = bc.attr("hashpw")(password.attr("encode")("utf-8"), bc.attr("gensalt")()).attr("decode")("utf-8");
            cur.attr("execute")(
                "\n            INSERT INTO api.users (username, email, password_hash, is_admin)\n"
                "            VALUES (%s, %s, %s, %s)\n            RETURNING id\n            ",
                py::make_tuple(username, email, hashed, is_admin));
            return cur.attr("fetchone")()[py::int_(0)];
        });
        korvane::log_info(logger(), "Created user: " + text(username));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to create user: " + first_line(e));
        throw;
    }
    return py::str(id);
}

// An unknown user, an inactive user, a wrong password and any Exception all answer None, so a
// caller cannot tell them apart.
py::object authenticate_user(py::object self, py::object username, py::object password) {
    require(username, Kind::Str, "username");
    require(password, Kind::Str, "password");
    try {
        py::object row = with_cursor(self, false, [&](py::object cur) -> py::object {
            cur.attr("execute")(
                "\n            SELECT id, password_hash\n            FROM api.users\n"
                "            WHERE username = %s AND is_active = TRUE\n            ",
                py::make_tuple(username));
            return cur.attr("fetchone")();
        });
        // With no active user of that name, the answer is None before any bcrypt check is run.
        if (row.is_none()) return py::none();
        py::object bc = korvane::imp("bcrypt");
        // checkpw takes its salt and cost from the stored hash itself, so no salt needs to be kept
        // apart from it.
        bool ok = py::bool_(bc.attr("checkpw")(password.attr("encode")("utf-8"),
                                               row[py::int_(1)].attr("encode")("utf-8")));
        return ok ? py::object(py::str(row[py::int_(0)])) : py::object(py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to authenticate user: " + first_line(e));
        return py::none();
    }
}

}  // namespace

// with_cursor reaches _get_connection as an attribute of the instance, so registering it here is
// what lets every query method connect.
void init_users(py::module_ m, py::dict ns) {
    def(m, ns, "__init__", "self, db_config=None", "self, db_config", py::cpp_function(&init_impl),
        "Initialize the API key manager.\n\nArgs:\n    db_config: Database configuration dictionary");
    def(m, ns, "_get_connection", "self", "self", py::cpp_function(&get_connection),
        "Get database connection.");
    def(m, ns, "create_user", "self, username, email, password, is_admin=False",
        "self, username, email, password, is_admin", py::cpp_function(&create_user),
        "Create a new user.\n\nArgs:\n    username: Username\n    email: Email address\n"
        "    password: Password (will be hashed)\n    is_admin: Whether user is admin\n\nReturns:\n    User ID");
    def(m, ns, "authenticate_user", "self, username, password", "self, username, password",
        py::cpp_function(&authenticate_user),
        "Authenticate a user with username and password.\n\nReturns:\n"
        "    User ID if authentication successful, None otherwise");
}

}  // namespace registry
