// Registration, login checks, profile changes and password changes.
#include "accounts.hpp"

#include "korvane/records.hpp"

namespace accounts {

namespace {

namespace svc = korvane::svc;

// Wraps the handle stored at module load in an owning object, so each call adds a reference and
// drops it again when the result goes away.
py::object users() { return py::reinterpret_borrow<py::object>(user_model); }

// The sizes of the account columns.
const svc::Limits kLimits{{"username", 255}, {"email", 255}, {"role", 50}};

// A name or address held by a user other than `self_id` (null: by anyone).
py::object taken_by_other(const char *field, py::handle value, py::handle self_id) {
    // find_by answers a falsy value when no user holds the value, and that counts as free.
    py::object found = users().attr("find_by")(field, value);
    if (!py::bool_(found)) return py::none();
    // Ids are compared through their text form, so an id object and the same id as a string count
    // as the same user.
    if (!self_id.is_none() && text(found.attr("id")) == text(self_id)) return py::none();
    return found;
}

py::object name_taken(py::handle self) { return svc::error(self, "Username already exists", 409, "USERNAME_EXISTS"); }
py::object email_taken(py::handle self) { return svc::error(self, "Email already exists", 409, "EMAIL_EXISTS"); }

// The 409 answer when the name or the address is taken, else a null object.
py::object conflict(py::handle self, py::handle name, py::handle email, py::handle self_id) {
    // The name is checked before the address, so when both are taken the answer names only the
    // username.
    if (!name.is_none() && py::bool_(taken_by_other("username", name, self_id))) return name_taken(self);
    if (!email.is_none() && py::bool_(taken_by_other("email", email, self_id))) return email_taken(self);
    // A null py::object is false in C++, which lets callers write if (py::object c =
    // conflict(...)).
    return py::object();
}

// A failed write is a conflict only when the database refused the row for its name or
// address (a concurrent registration or rename won).  Any other failure, a connection lost
// before the answer among them, may have stored the row: a lookup would find our own.
py::object refused_as_taken(py::handle self, py::handle record) {
    // These are the names of the unique constraints on the two columns. Any other refusal falls
    // through to the caller's 500.
    if (korvane::refused_as_duplicate(record, "users_username_key")) return name_taken(self);
    if (korvane::refused_as_duplicate(record, "users_email_key")) return email_taken(self);
    return py::object();
}

// bcrypt refuses passwords of more than 72 bytes; say so instead of failing on it.
py::object too_long(py::handle self, py::handle password) {
    // The limit counts encoded bytes, not characters. For example, 25 three-byte characters have
    // len() 25 but encode to 75 bytes, so they are refused.
    if (py::len(password.attr("encode")("utf-8")) <= 72) return py::object();
    return svc::invalid(self, "Password is too long: at most 72 bytes in UTF-8 are allowed");
}

py::object authenticate_user(py::object self, py::object username, py::object password) {
    // The type checks run before guarded, outside the handling it gives the rest of the method.
    svc::want_str(username, "username");
    svc::want_str(password, "password");
    return svc::guarded(self, "user_authentication", {}, "Authentication failed", [&]() -> py::object {
        // Both fields are listed as missing even when only one of them is empty.
        if (py::len(username) == 0 || py::len(password) == 0) {
            py::dict details;
            details["missing_fields"] = svc::names({"username", "password"});
            return self.attr("validation_error_response")("Username and password are required", details);
        }
        py::object user = users().attr("authenticate")(username, password);
        // One message covers both an unknown name and a wrong password, so the answer does not
        // show which one failed.
        if (!py::bool_(user)) return self.attr("unauthorized_response")("Invalid username or password");
        py::object data = user.attr("to_dict")();
        // The log uses the username as the caller sent it, not as it is stored.
        svc::info(self, "User " + text(username) + " authenticated successfully", "user_authentication",
                  py::str(user.attr("id")));
        return svc::success(self, data, "Authentication successful");
    });
}

py::object create_user(py::object self, py::object user_data) {
    svc::want_dict(user_data, "user_data");
    return svc::guarded(self, "user_creation", {}, "Failed to create user account", [&]() -> py::object {
        py::dict types;
        // All four fields are typed as str, but the required list below names only three, so role
        // may be left out.
        for (const char *f : {"username", "email", "password", "role"}) types[f] = korvane::builtin("str");
        py::dict clean;
        py::object refused =
            svc::check_fields(self, user_data, svc::names({"username", "email", "password"}), types, clean, kLimits);
        // A non-null answer from check_fields is the ready error response, and it is returned as
        // is.
        if (refused) return refused;
        py::object name = clean["username"], email = clean["email"];
        // The password as typed: trimming it would make the typed text fail at login.
        py::object password = user_data["password"];
        if (py::object refused_password = too_long(self, password)) return refused_password;
        // With no own id, a holder of either value counts as a conflict.
        if (py::object c = conflict(self, name, email, py::none())) return c;
        py::object role = clean.attr("get")("role");
        // get answers None both when role is absent and when it was sent as None, so both get the
        // default "user".
        if (role.is_none()) role = py::str("user");
        py::object user = users().attr("create_user")(py::arg("username") = name, py::arg("email") = email,
                                                       py::arg("password") = password, py::arg("role") = role);
        if (!py::bool_(user)) {
            py::object dropped = users().attr(korvane::kDroppedSave);  // why, for this thread
            // No save tried: the record's lookups found the name or address taken since ours.
            py::object c = korvane::save_failed(dropped) ? refused_as_taken(self, dropped)
                                                         : conflict(self, name, email, py::none());
            // When neither path finds a conflict, the failure is reported as a 500.
            return c ? c : svc::internal(self, "Failed to create user account");
        }
        py::object data = user.attr("to_dict")();
        svc::info(self, "User " + text(user.attr("username")) + " created successfully", "user_creation",
                  py::str(user.attr("id")));
        // Creation answers 201 and not the default success status.
        return svc::success(self, data, "User account created successfully", 201);
    });
}

py::object update_user(py::object self, py::object user_id, py::object update_data) {
    svc::want_str(user_id, "user_id");
    svc::want_dict(update_data, "update_data");
    return svc::guarded(self, "update_user", user_id, "Failed to update user", [&]() -> py::object {
        // The lookup comes first, so an unknown id answers 404 before any field is checked.
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        py::dict types;
        types["username"] = korvane::builtin("str");
        types["email"] = korvane::builtin("str");
        types["role"] = korvane::builtin("str");
        types["is_active"] = korvane::builtin("bool");
        py::object wrong = self.attr("validate_field_types")(update_data, types);
        // A type failure is answered with an empty list of missing fields, since an update
        // requires no field.
        if (py::len(wrong) > 0) return self.attr("handle_validation_error")(py::list(), wrong);
        py::dict clean = self.attr("sanitize_input")(update_data);
        if (py::object refused = svc::refuse_overlong(self, clean, kLimits)) return refused;
        py::object name = clean.attr("get")("username"), email = clean.attr("get")("email");
        py::object own_id = user.attr("id");
        // Passing the user's own id lets them keep their current name or address. For example,
        // sending their own username unchanged is not a conflict.
        if (py::object c = conflict(self, name, email, own_id)) return c;
        // Only the profile fields: never the hash, the id or the times from a caller's map.
        // None leaves a field as it is (every profile column is required).
        for (auto kv : clean) {
            // The type map doubles as the whitelist. Keys other than username, email, role and
            // is_active are skipped.
            if (!types.contains(kv.first) || kv.second.is_none()) continue;
            py::setattr(user, kv.first, kv.second);
        }
        if (!py::bool_(user.attr("save")())) {
            // This catches a rename that raced past the check above and was refused by a unique
            // constraint.
            if (py::object c = refused_as_taken(self, user)) return c;
            return svc::internal(self, "Failed to update user");
        }
        py::object data = user.attr("to_dict")();
        svc::info(self, "User " + text(user.attr("username")) + " updated successfully", "user_update",
                  py::str(own_id));
        return svc::success(self, data, "User updated successfully");
    });
}

py::object update_password(py::object self, py::object user_id, py::object current, py::object fresh) {
    svc::want_str(user_id, "user_id");
    svc::want_str(current, "current_password");
    svc::want_str(fresh, "new_password");
    return svc::guarded(self, "update_password", user_id, "Failed to update password", [&]() -> py::object {
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        // The order of checks is: 404, empty fields, new-password length, and only then the
        // current password. A too-long new password is therefore refused before the current one is
        // verified.
        if (py::len(current) == 0 || py::len(fresh) == 0)
            return svc::invalid(self, "Current password and new password are required");
        if (py::object refused = too_long(self, fresh)) return refused;
        // The current password is verified by authenticating the stored username, so the check
        // runs against the saved hash.
        if (!py::bool_(users().attr("authenticate")(user.attr("username"), current)))
            return self.attr("unauthorized_response")("Current password is incorrect");
        if (!py::bool_(user.attr("update_password")(fresh))) return svc::internal(self, "Failed to update password");
        svc::info(self, "Password updated for user " + text(user.attr("username")), "password_update",
                  py::str(user.attr("id")));
        // Success carries no data, so no part of the record is sent back.
        return svc::success(self, py::none(), "Password updated successfully");
    });
}

}  // namespace

// The parameter text serves both as the signature and as the call list, since these methods have
// no defaults.
void add_profile(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("authenticate_user", "self, username, password", py::cpp_function(&authenticate_user),
        "Authenticate user with username and password");
    def("create_user", "self, user_data", py::cpp_function(&create_user), "Create a new user account");
}

// Same pattern as add_profile. Both write into the namespace that module.cpp turns into the class.
void add_profile_changes(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("update_user", "self, user_id, update_data", py::cpp_function(&update_user), "Update user information");
    def("update_password", "self, user_id, current_password, new_password", py::cpp_function(&update_password),
        "Update user password");
}

}  // namespace accounts
