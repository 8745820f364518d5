// Key generation, creation, validation, listing and revocation.
#include "registry.hpp"

namespace registry {

namespace {

using korvane::Kind;
using korvane::require;

// Draws each of `length` characters with secrets.choice from the 62 ASCII letters and digits; a
// length of 0 or less gives an empty string because the loop never runs.
py::str generate_api_key(py::object, py::object length) {
    require(length, Kind::Int, "length");
    py::object secrets = korvane::imp("secrets"), string = korvane::imp("string");
    py::object alphabet = string.attr("ascii_letters").attr("__add__")(string.attr("digits"));
    std::string out;
    for (long i = 0, n = length.cast<long>(); i < n; ++i) out += text(secrets.attr("choice")(alphabet));
    return py::str(out);
}

// Any falsy value, such as None or an empty list, becomes a new empty list, so a missing
// permissions argument is stored as an empty list and a NULL column is answered as [].
py::object list_of(py::object v) { return py::bool_(v) ? v : py::list(); }

// Unlike the other key methods, failures here are logged and re-raised rather than answered with a
// default, so a caller never receives a key that was not committed.
py::str create_api_key(py::object self, py::object user_id, py::object key_name, py::object permissions,
                       py::object expires_in_days) {
    require(user_id, Kind::Str, "user_id");
    require(key_name, Kind::Str, "key_name");
    require(permissions, Kind::List, "permissions", true);
    require(expires_in_days, Kind::Int, "expires_in_days", true);
    py::object key;
    try {
        with_cursor(self, true, [&](py::object cur) -> py::object {
            // The key is made inside the body, after the connection has opened, through
            // self.generate_api_key, so a failing connection produces no key and an override of
            // that method is used.
            key = self.attr("generate_api_key")();
            // 0 and None: no expiry; otherwise the database's clock plus the days.
            py::object days = py::bool_(expires_in_days) ? expires_in_days : py::object(py::none());
            // make_interval of NULL yields NULL and NOW() plus NULL is NULL, so expires_at stays
            // NULL, which validate_api_key treats as never expiring; for example, 30 gives NOW()
            // plus 30 days, and a negative count gives a time that has already passed.
            cur.attr("execute")(
                "\n            INSERT INTO api.api_keys (user_id, key_name, api_key, permissions, expires_at)\n"
                "            VALUES (%s, %s, %s, %s, NOW() + make_interval(days => %s))\n"
                "            RETURNING id\n            ",
                py::make_tuple(user_id, key_name, key_hash(key), list_of(permissions), days));
            return cur.attr("fetchone")();
        });
        korvane::log_info(logger(), "Created API key: " + text(key_name) + " for user: " + text(user_id));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to create API key: " + first_line(e));
        throw;
    }
    return key;
}

// A row comes back only when the key is active, its user is active and the key is unexpired; any
// Exception, including the RuntimeError for a disabled database, is also answered with None, the
// same answer as an unknown key.
py::object validate_api_key(py::object self, py::object api_key) {
    require(api_key, Kind::Str, "api_key");
    try {
        py::object row = with_cursor(self, false, [&](py::object cur) -> py::object {
            cur.attr("execute")(
                "\n            SELECT u.id, u.username, u.email, u.is_admin, ak.permissions, ak.expires_at\n"
                "            FROM api.users u\n            JOIN api.api_keys ak ON u.id = ak.user_id\n"
                "            WHERE ak.api_key = %s AND ak.is_active = TRUE AND u.is_active = TRUE\n"
                "            AND (ak.expires_at IS NULL OR ak.expires_at > NOW())\n            ",
                py::make_tuple(key_hash(api_key)));
            return cur.attr("fetchone")();
        });
        if (row.is_none()) return py::none();
        py::dict info;
        // The id is converted to str so callers get text whatever type the driver returns for it.
        info["user_id"] = py::str(row[py::int_(0)]);
        info["username"] = row[py::int_(1)];
        info["email"] = row[py::int_(2)];
        info["is_admin"] = row[py::int_(3)];
        info["permissions"] = list_of(row[py::int_(4)]);
        info["expires_at"] = row[py::int_(5)];
        return info;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to validate API key: " + first_line(e));
        return py::none();
    }
}

// Keys are answered newest first, revoked and expired ones included, and the api_key column is
// never selected, so no hash leaves the store; on error the answer is an empty list, the same as
// for a user with no keys.
py::list list_api_keys(py::object self, py::object user_id) {
    require(user_id, Kind::Str, "user_id");
    try {
        py::object rows = with_cursor(self, false, [&](py::object cur) -> py::object {
            cur.attr("execute")(
                "\n            SELECT id, key_name, permissions, is_active, last_used, created_at, expires_at\n"
                "            FROM api.api_keys\n            WHERE user_id = %s\n"
                "            ORDER BY created_at DESC\n            ",
                py::make_tuple(user_id));
            return cur.attr("fetchall")();
        });
        py::list out;
        for (auto row : rows) {
            py::dict k;
            k["id"] = py::str(row[py::int_(0)]);
            k["key_name"] = row[py::int_(1)];
            k["permissions"] = list_of(row[py::int_(2)]);
            k["is_active"] = row[py::int_(3)];
            k["last_used"] = row[py::int_(4)];
            k["created_at"] = row[py::int_(5)];
            k["expires_at"] = row[py::int_(6)];
            out.append(k);
        }
        return out;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to list API keys: " + first_line(e));
        return py::list();
    }
}

// Revocation only clears is_active, so the row still shows up in list_api_keys; because the UPDATE
// matches by id alone, revoking a key that is already revoked still answers True.
bool revoke_api_key(py::object self, py::object key_id) {
    require(key_id, Kind::Str, "key_id");
    try {
        bool done = py::bool_(with_cursor(self, true, [&](py::object cur) -> py::object {
            cur.attr("execute")("\n            UPDATE api.api_keys\n            SET is_active = FALSE\n"
                                "            WHERE id = %s\n            ",
                                py::make_tuple(key_id));
            // The answer is computed from rowcount inside the body, before with_cursor commits; an
            // unknown id matches 0 rows and gives False.
            return py::bool_(cur.attr("rowcount").cast<long>() > 0);
        }));
        if (done) korvane::log_info(logger(), "Revoked API key: " + text(key_id));
        return done;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to revoke API key: " + first_line(e));
        return false;
    }
}

}  // namespace

// The params strings are the Python-visible signatures with their defaults, such as length=32; the
// call strings give the order in which the arguments are forwarded to the C++ functions.
void init_keys(py::module_ m, py::dict ns) {
    def(m, ns, "generate_api_key", "self, length=32", "self, length", py::cpp_function(&generate_api_key),
        "Generate a secure API key.");
    def(m, ns, "create_api_key", "self, user_id, key_name, permissions=None, expires_in_days=None",
        "self, user_id, key_name, permissions, expires_in_days", py::cpp_function(&create_api_key),
        "Create a new API key for a user.\n\nReturns:\n    The key in clear; only its SHA-256 is stored, so this "
        "is the one time it is shown.");
    def(m, ns, "validate_api_key", "self, api_key", "self, api_key", py::cpp_function(&validate_api_key),
        "Validate an API key and return user information.");
    def(m, ns, "list_api_keys", "self, user_id", "self, user_id", py::cpp_function(&list_api_keys),
        "List API keys for a user.");
    def(m, ns, "revoke_api_key", "self, key_id", "self, key_id", py::cpp_function(&revoke_api_key),
        "Revoke an API key.");
}

}  // namespace registry
