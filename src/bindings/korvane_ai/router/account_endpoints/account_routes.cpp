// Login, registration, the administrator's user list and the caller's own profile.
#include "accounts.hpp"

namespace accounts {
namespace {

namespace web = korvane::web;
using korvane::pos;

// The request model class is read from the module by name on each call, so the class must already
// be bound there.
py::object model(const char *name) { return py::reinterpret_borrow<py::object>(module).attr(name); }

// The response log records what the controller answered, a refusal included.
py::dict outcome(py::handle response) {
    // The status is "success" only below 400. For example, a 401 response gives {"status":
    // "failed", "status_code": 401}. response.status_code must cast to int.
    py::dict d;
    int status = response.attr("status_code").cast<int>();
    d["status"] = status < 400 ? "success" : "failed";
    if (status >= 400) d["status_code"] = status;
    return d;
}

py::object login(py::object self, py::object request) {
    // Only the username goes into the request log, never the password. Login and registration log
    // with the route name where other handlers pass the caller's id.
    return guarded("Login error: ", "Login failed", [&] {
        py::object username = request.attr("username");
        py::object response = self.attr("controller").attr("authenticate_user")(
            py::arg("username") = username, py::arg("password") = request.attr("password"));
        py::dict data;
        data["username"] = username;
        self.attr("log_request")(data, "login");
        // The response is logged whether or not the controller refused the login.
        self.attr("log_response")(outcome(response), "login");
        return response;
    });
}

py::object register_user(py::object self, py::object request) {
    return guarded("Registration error: ", "Registration failed", [&] {
        // Accounts are created with the role "user"; other roles are granted by an administrator.
        py::object role = request.attr("role");
        // A role of None, or one equal to "user", passes. Any other role is refused with 403
        // before the controller is called.
        if (!role.is_none() && !role.equal(py::str("user"))) web::raise_http(403, "Registration cannot grant a role");
        py::dict user_data;
        // The controller receives the password and the role as sent. A role explicitly sent as
        // null reaches it as None.
        for (const char *k : {"username", "email", "password", "role"}) user_data[k] = request.attr(k);
        py::object response = self.attr("controller").attr("create_user")(user_data);
        py::dict data;
        data["username"] = request.attr("username");
        data["email"] = request.attr("email");
        self.attr("log_request")(data, "register");
        self.attr("log_response")(outcome(response), "register");
        return response;
    });
}

py::object get_users(py::object self, py::object page, py::object per_page, py::object role, py::object active_only,
                     py::object current_user) {
    return guarded("Get users error: ", "Failed to retrieve users", [&] {
        // The pair that validate_pagination_params returns replaces page and per_page, both for
        // the controller and for the log.
        py::tuple clamped = self.attr("validate_pagination_params")(page, per_page);
        py::object response = self.attr("controller").attr("get_users")(
            py::arg("page") = clamped[0], py::arg("per_page") = clamped[1], py::arg("role") = role,
            py::arg("active_only") = active_only);
        py::dict data;
        data["page"] = clamped[0];
        data["per_page"] = clamped[1];
        data["role"] = role;
        data["active_only"] = active_only;
        // The caller's id comes from current_user.get, so it is None when the identity has no
        // "id".
        self.attr("log_request")(data, user_field(current_user, "id"));
        return response;
    });
}

py::object get_my_profile(py::object self, py::object current_user) {
    return guarded("Get my profile error: ", "Failed to retrieve profile", [&] {
        // The id comes from the authenticated identity, not from any path value, so this route
        // returns only the caller's own record.
        py::object user_id = user_field(current_user, "id");
        py::object response = self.attr("controller").attr("get_user")(user_id);
        py::dict data;
        data["action"] = "get_my_profile";
        self.attr("log_request")(data, user_id);
        return response;
    });
}

}  // namespace

void account_handlers(py::object self, std::vector<Handler> &out) {
    py::object query = web::fastapi("Query"), integer = korvane::builtin("int");
    out.push_back({"POST", "/auth/login", "login", "User login endpoint",
                   {pos("request", model("UserLoginRequest"))}, py::cpp_function(&login)});
    out.push_back({"POST", "/auth/register", "register", "User registration endpoint",
                   {pos("request", model("UserCreateRequest"))}, py::cpp_function(&register_user)});
    // The user list takes its caller through the require_admin dependency. The role filter is an
    // optional string that defaults to None.
    out.push_back({"GET", "/", "get_users", "Get list of users (admin only)",
                   {pos("page", integer, query(1)), pos("per_page", integer, query(20)),
                    pos("role", web::optional(korvane::builtin("str")), web::checked(query(py::none()))),
                    pos("active_only", korvane::builtin("bool"), query(true)),
                    pos("current_user", web::str_any_map(), self.attr("require_admin")())},
                   py::cpp_function(&get_users)});
}

// The profile route is collected separately, and setup_routes adds it after the per-account
// routes.
void profile_handler(py::object self, std::vector<Handler> &out) {
    out.push_back({"GET", "/profile/me", "get_my_profile", "Get current user's profile",
                   {pos("current_user", web::str_any_map(), self.attr("require_auth")())},
                   py::cpp_function(&get_my_profile)});
}

}  // namespace accounts
