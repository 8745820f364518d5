// UserModel: the service layer's user accounts (table users), with bcrypt
// password hashes, roles, activation and the users' API keys.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/records.hpp"
#include "korvane/relimport.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace {

using korvane::Kind;
using korvane::require;

// Set in the module init; `g_mod` is read by `mod()` for imports relative to this module.
py::handle g_cls, g_mod;

py::module_ mod() { return py::reinterpret_borrow<py::module_>(g_mod); }
py::object bcrypt() { return py::module_::import("bcrypt"); }
// Resolved on each call rather than at import.
py::object api_key_model() { return korvane::import_names(mod(), 1, "api_key_model", {"ApiKeyModel"})[0]; }

// The password is encoded as UTF-8 and hashed with a fresh salt, so two hashes of the same
// password differ. The result is decoded to str for storage.
py::str hash_password(py::handle bc, py::handle password) {
    py::object raw = password.attr("encode")("utf-8");
    return bc.attr("hashpw")(raw, bc.attr("gensalt")()).attr("decode")("utf-8");
}

// bcrypt reads at most this many bytes of a password (and refuses more).
constexpr py::ssize_t kMaxPasswordBytes = 72;

// A hash of the library's default cost that no password is checked against for
// real: a refused login costs one bcrypt check whether the name exists or not.
py::object dummy_hash(py::handle bc) {
    // Built once on first use, so the first refused login also pays for hashing it.
    return py::reinterpret_borrow<py::object>(
        KORVANE_ONCE(bc.attr("hashpw")(py::bytes("korvane-no-such-user"), bc.attr("gensalt")())));
}

py::object refuse(py::handle bc, py::handle given) {
    // Only the first 72 bytes are checked, so an over-long input still costs one check instead of
    // being refused by bcrypt. The result is ignored and None is always returned.
    py::bytes head = given.attr("__getitem__")(korvane::builtin("slice")(0, kMaxPasswordBytes));
    bc.attr("checkpw")(head, dummy_hash(bc));
    return py::none();
}

py::object authenticate(py::object cls, py::object username, py::object password) {
    require(username, Kind::Str, "username");
    require(password, Kind::Str, "password");
    py::object bc = bcrypt();
    py::object user = cls.attr("find_by")("username", username);
    // The limit counts encoded bytes, not characters. For example, 30 three-byte characters make
    // 90 bytes, more than 72, and are refused.
    py::object given = password.attr("encode")("utf-8");
    // Unknown, inactive and over-long all take the time of a real check and answer alike.
    if (!py::bool_(user) || !py::bool_(user.attr("is_active")) || py::len(given) > kMaxPasswordBytes)
        return refuse(bc, given);
    py::object stored = user.attr("password_hash").attr("encode")("utf-8");
    // The answer is the user on a match and None otherwise, the same as a refusal.
    return py::bool_(bc.attr("checkpw")(given, stored)) ? user : py::none();
}

py::object create_user(py::object cls, py::object username, py::object email, py::object password, py::object role) {
    require(username, Kind::Str, "username");
    require(email, Kind::Str, "email");
    require(password, Kind::Str, "password");
    require(role, Kind::Str, "role");
    py::object bc = bcrypt();
    // The slot is per thread because the class attribute is a `threading.local`.
    py::dict dropped = cls.attr(korvane::kDroppedSave).attr("__dict__");  // this thread's
    // A reason left by an earlier call is cleared, so after a None answer an absent reason means a
    // duplicate was refused.
    dropped.attr("pop")(korvane::kSaveFailure, py::none());
    // The username is checked before the email. Either match gives None without recording a
    // reason.
    if (py::bool_(cls.attr("find_by")("username", username))) return py::none();
    if (py::bool_(cls.attr("find_by")("email", email))) return py::none();
    py::object user = cls(py::arg("username") = username, py::arg("email") = email,
                          py::arg("password_hash") = hash_password(bc, password), py::arg("role") = role,
                          py::arg("is_active") = true);
    if (py::bool_(user.attr("save")())) return user;
    // The caller never sees this record: keep why its save failed where the caller can
    // read it, since a refused duplicate and a lost answer (row maybe stored) differ.
    py::dict state = user.attr("__dict__");
    // The record's own failure reason is copied, or (None, None) if its save recorded none.
    dropped[korvane::kSaveFailure] = state.attr("get")(korvane::kSaveFailure, py::make_tuple(py::none(), py::none()));
    return py::none();
}

py::object update_password(py::object self, py::object new_password) {
    require(new_password, Kind::Str, "new_password");
    // The hash is changed in memory first; the answer is whatever `save` returns.
    korvane::assign(self, "password_hash", hash_password(bcrypt(), new_password));
    return self.attr("save")();
}

// Exact comparison with 'admin'; any other role, or a different case, is False.
bool is_admin(py::object self) { return py::object(self.attr("role")).equal(py::str("admin")); }

py::object get_api_keys(py::object self) {
    py::dict cond;
    // The id is passed as text for the query.
    cond["user_id"] = korvane::id_text(self.attr("id"));
    return korvane::list_or_none(api_key_model().attr("where")(cond), "get_api_keys");
}

// The new key in clear, answered once; only its hash is stored.
py::object create_api_key(py::object self, py::object name, py::object permissions) {
    require(name, Kind::Str, "name");
    require(permissions, Kind::Dict, "permissions", true);
    py::object cls = api_key_model();
    py::object key = cls(py::arg("user_id") = korvane::id_text(self.attr("id")), py::arg("name") = name,
                         py::arg("permissions") = py::bool_(permissions) ? permissions : py::dict(),
                         py::arg("is_active") = true);
    // If the key cannot be saved, no clear key is handed out.
    if (!py::bool_(key.attr("save")())) return py::none();
    // Returns the clear key.
    py::object clear = key.attr("take_key")();
    if (!clear.is_none() && !PyUnicode_Check(clear.ptr()))
        throw py::type_error(std::string("create_api_key expected str or None, got ") + Py_TYPE(clear.ptr())->tp_name);
    return clear;
}

py::object set_active(py::object self, bool active) {
    korvane::assign(self, "is_active", py::bool_(active));
    return self.attr("save")();
}

py::object active_users(py::object cls) {
    py::dict cond;
    cond["is_active"] = true;
    // Selects the rows where `is_active` is True.
    return korvane::list_or_none(cls.attr("where")(cond), "get_active_users");
}

py::object users_by_role(py::object cls, py::object role) {
    require(role, Kind::Str, "role");
    py::dict cond;
    cond["role"] = role;
    return korvane::list_or_none(cls.attr("where")(cond), "get_users_by_role");
}

// Shows username, email and role; the password hash is never included.
std::string repr(py::object self) {
    auto s = [&](const char *f) { return py::str(self.attr(f)).cast<std::string>(); };
    return "<UserModel(username='" + s("username") + "', email='" + s("email") + "', role='" + s("role") + "')>";
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "User accounts of the service layer.";
    g_mod = m.ptr();
    // `BaseModel` is imported from the sibling module and also exposed on this module.
    py::object base = korvane::import_names(m, 1, "base_model", {"BaseModel"})[0];
    m.attr("BaseModel") = base;
    m.attr("uuid") = korvane::imp("uuid");
    py::object name = m.attr("__name__");
    py::dict ns;
    // Each method gets a Python signature from `params`, so defaults such as `role='user'` and
    // `permissions=None` are visible from Python.
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        return korvane::python_def(fn, params, call, std::move(impl), py::dict(), doc, name);
    };
    auto cm = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = korvane::classmethod(def(fn, params, call, std::move(impl), doc));
    };
    ns["__doc__"] = "User model for authentication and user management";
    ns["table_name"] = "users";
    ns["primary_key"] = "id";
    ns["fillable_fields"] = py::make_tuple("username", "email", "password_hash", "role", "is_active");
    ns["hidden_fields"] = py::make_tuple("password_hash");
    ns["_uuid_fields"] = py::make_tuple("id");  // given as text, it becomes a UUID
    // Shared by the class but holding separate values for each thread, so concurrent `create_user`
    // calls do not see each other's failure reasons.
    ns[korvane::kDroppedSave] = korvane::imp("threading").attr("local")();  // see create_user
    cm("authenticate", "cls, username, password", "cls, username, password", py::cpp_function(&authenticate),
       "Authenticate user with username and password");
    cm("create_user", "cls, username, email, password, role='user'", "cls, username, email, password, role",
       py::cpp_function(&create_user), "Create a new user with hashed password");
    ns["update_password"] = def("update_password", "self, new_password", "self, new_password",
                                py::cpp_function(&update_password), "Update user password");
    ns["is_admin"] = def("is_admin", "self", "self", py::cpp_function(&is_admin), "Check if user is admin");
    ns["get_api_keys"] = def("get_api_keys", "self", "self", py::cpp_function(&get_api_keys), "Get user's API keys");
    ns["create_api_key"] = def("create_api_key", "self, name, permissions=None", "self, name, permissions",
                               py::cpp_function(&create_api_key),
                               "Create a new API key for user; the key in clear, answered only here (its hash "
                               "is stored), or None when it could not be stored");
    ns["deactivate"] = def("deactivate", "self", "self",
                           py::cpp_function([](py::object self) { return set_active(self, false); }),
                           "Deactivate user account");
    ns["activate"] = def("activate", "self", "self",
                         py::cpp_function([](py::object self) { return set_active(self, true); }),
                         "Activate user account");
    cm("get_active_users", "cls", "cls", py::cpp_function(&active_users), "Get all active users");
    cm("get_users_by_role", "cls, role", "cls, role", py::cpp_function(&users_by_role), "Get users by role");
    ns["__repr__"] = def("__repr__", "self", "self", py::cpp_function(&repr), nullptr);
    // The class is built with `BaseModel` as base and kept alive for the life of the process.
    g_cls = korvane::leak(korvane::new_class(m, "UserModel", py::make_tuple(base), ns));
}
