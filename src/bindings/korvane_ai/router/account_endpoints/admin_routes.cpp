// The seven routes on one account: identifier check, the route's access rule,
// one controller call, the request log line.
#include "accounts.hpp"

namespace accounts {
namespace {

namespace web = korvane::web;
using korvane::pos;

// Only a str role equal to "admin" counts. A missing role (None from get) or a role of another
// type gives false.
bool is_admin(py::handle user) {
    py::object role = user_field(user, "role");
    return PyUnicode_Check(role.ptr()) && role.equal(py::str("admin"));
}

// The identity's "id" is the path text exactly (no other spelling of the UUID).
bool is_self(py::handle user, py::handle user_id) { return user_field(user, "id").equal(user_id); }

// Raises 403 unless the caller is an administrator or the caller's id equals user_id.
void owner_or_admin(py::handle user, py::handle user_id) {
    if (!is_admin(user) && !is_self(user, user_id)) web::raise_http(403, "Access denied");
}

// Frame of every handler here: the identifier check first, then `body`, which
// answers the controller's response and fills the log data.
template <typename F>
py::object frame(const char *prefix, const char *detail, py::object self, py::object user_id, py::object current_user,
                 F &&body) {
    // validate_uuid runs before the body, so a malformed id fails before any access rule or
    // controller call. log_request is reached only when the body returns, so a refused request is
    // not logged here.
    return guarded(prefix, detail, [&] {
        self.attr("validate_uuid")(user_id, "User ID");
        py::dict data;
        data["user_id"] = user_id;
        // Copying a py::dict copies the reference, so keys the body adds reach the same dict that
        // is logged below.
        py::object response = body(data);
        self.attr("log_request")(data, user_field(current_user, "id"));
        return response;
    });
}

py::object controller(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("controller"); }

py::object get_user(py::object self, py::object user_id, py::object current_user) {
    return frame("Get user error: ", "Failed to retrieve user", self, user_id, current_user, [&](py::dict) {
        owner_or_admin(current_user, user_id);
        return controller(self).attr("get_user")(user_id);
    });
}

py::object update_user(py::object self, py::object user_id, py::object request, py::object current_user) {
    return frame("Update user error: ", "Failed to update user", self, user_id, current_user, [&](py::dict data) {
        owner_or_admin(current_user, user_id);
        // Only non-administrators are barred from sending role or is_active. A field sent as null
        // reads as None here and passes.
        if (!is_admin(current_user)) {
            if (!request.attr("role").is_none()) web::raise_http(403, "Cannot change role");
            if (!request.attr("is_active").is_none()) web::raise_http(403, "Cannot change active status");
        }
        // exclude_unset keeps only the fields the client sent. For example, a body of {"email":
        // ...} yields an update holding just email, and the controller receives that dict.
        py::object update = request.attr("model_dump")(py::arg("exclude_unset") = true);
        py::object response = controller(self).attr("update_user")(user_id, update);
        // The update is recorded only after the controller call returns.
        data["update_data"] = update;
        return response;
    });
}

py::object update_password(py::object self, py::object user_id, py::object request, py::object current_user) {
    return frame("Update password error: ", "Failed to update password", self, user_id, current_user,
                 [&](py::dict data) {
                     // This rule has no administrator exception: every caller, administrators
                     // included, may change only their own password.
                     if (!is_self(current_user, user_id)) web::raise_http(403, "Can only change your own password");
                     py::object response = controller(self).attr("update_password")(
                         py::arg("user_id") = user_id, py::arg("current_password") = request.attr("current_password"),
                         py::arg("new_password") = request.attr("new_password"));
                     // The log records only that a change happened, never either password.
                     data["password_updated"] = true;
                     return response;
                 });
}

// deactivate / activate / delete: the administrator dependency has run already.
py::object admin_action(const char *op, const char *action, const char *prefix, const char *detail, py::object self,
                        py::object user_id, py::object current_user) {
    // These routes take current_user through require_admin, so no role check is repeated here.
    return frame(prefix, detail, self, user_id, current_user, [&](py::dict data) {
        // Of the three operations, only deletion refuses the caller's own account. It answers 400
        // before the controller runs.
        if (std::string(op) == "delete_user" && is_self(current_user, user_id))
            web::raise_http(400, "Cannot delete your own account");
        py::object response = controller(self).attr(op)(user_id);
        data["action"] = action;
        return response;
    });
}

py::object get_user_stats(py::object self, py::object user_id, py::object current_user) {
    return frame("Get user stats error: ", "Failed to retrieve user statistics", self, user_id, current_user,
                 [&](py::dict) {
                     owner_or_admin(current_user, user_id);
                     return controller(self).attr("get_user_stats")(user_id);
                 });
}

// The four pointers are captured by value. Every caller passes string literals, which stay valid
// for the life of the process.
py::cpp_function admin(const char *op, const char *action, const char *prefix, const char *detail) {
    return py::cpp_function([=](py::object self, py::object user_id, py::object current_user) {
        return admin_action(op, action, prefix, detail, self, user_id, current_user);
    });
}

}  // namespace

// Each route lists user_id first, then any request body, then current_user. This matches the order
// in which the handler functions take them after the router.
void admin_handlers(py::object self, std::vector<Handler> &out) {
    py::object map = web::str_any_map();
    py::object models = py::reinterpret_borrow<py::object>(module);
    // Each call builds a new parameter and calls the dependency factory again, so each route gets
    // its own dependency object.
    auto auth = [&] { return pos("current_user", map, self.attr("require_auth")()); };
    auto adm = [&] { return pos("current_user", map, self.attr("require_admin")()); };
    // user_id is declared as plain text; its format is checked by validate_uuid inside frame.
    auto id = [&] { return pos("user_id", web::text()); };
    out.push_back({"GET", "/{user_id}", "get_user",
                   "Get user by ID (users can only get their own profile, admins can get any)", {id(), auth()},
                   py::cpp_function(&get_user)});
    out.push_back({"PUT", "/{user_id}", "update_user",
                   "Update user information (users can only update their own profile, admins can update any)",
                   {id(), pos("request", models.attr("UserUpdateRequest")), auth()}, py::cpp_function(&update_user)});
    out.push_back({"PUT", "/{user_id}/password", "update_password",
                   "Update user password (users can only update their own password)",
                   {id(), pos("request", models.attr("PasswordUpdateRequest")), auth()},
                   py::cpp_function(&update_password)});
    out.push_back({"PUT", "/{user_id}/deactivate", "deactivate_user", "Deactivate user account (admin only)",
                   {id(), adm()},
                   admin("deactivate_user", "deactivate", "Deactivate user error: ", "Failed to deactivate user")});
    out.push_back({"PUT", "/{user_id}/activate", "activate_user", "Activate user account (admin only)", {id(), adm()},
                   admin("activate_user", "activate", "Activate user error: ", "Failed to activate user")});
    out.push_back({"DELETE", "/{user_id}", "delete_user", "Delete user account (admin only)", {id(), adm()},
                   admin("delete_user", "delete", "Delete user error: ", "Failed to delete user")});
    out.push_back({"GET", "/{user_id}/stats", "get_user_stats",
                   "Get user statistics (users can only get their own stats, admins can get any)", {id(), auth()},
                   py::cpp_function(&get_user_stats)});
}

}  // namespace accounts
