// Account lookup, paged listing, activation, deletion and statistics.
#include "accounts.hpp"

namespace accounts {

namespace {

namespace svc = korvane::svc;

// Borrows the module-level handle on each call, giving a new reference without taking ownership of
// user_model.
py::object users() { return py::reinterpret_borrow<py::object>(user_model); }

// The id is checked as a string before svc::guarded runs. A falsy result from find gives the
// not-found answer; otherwise the answer carries the record's to_dict.
py::object get_user(py::object self, py::object user_id) {
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "get_user", user_id, "Failed to retrieve user", [&]() -> py::object {
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        return svc::success(self, user.attr("to_dict")(), "User retrieved successfully");
    });
}

// Filters are added one at a time: role only when filled, and is_active only when active_only is
// truthy. So active_only=False lists active and inactive users together, not only inactive ones.
// paginated gets the page and per_page worked out by svc::paging, not the raw arguments.
py::object get_users(py::object self, py::object page, py::object per_page, py::object role, py::object active_only) {
    svc::want_int(page, "page");
    svc::want_int(per_page, "per_page");
    svc::want_str(role, "role", true);
    return svc::guarded(self, "get_users", {}, "Failed to retrieve users", [&]() -> py::object {
        svc::Paging p = svc::paging(page, per_page);
        py::dict filters;
        if (svc::filled(role)) filters["role"] = role;
        if (py::bool_(active_only)) filters["is_active"] = true;
        auto [total, rows] = svc::page_of(users(), filters, p);
        return svc::paginated(self, svc::maps_of(rows), total, p.page, p.per_page, "Users retrieved successfully");
    });
}

// activate_user and deactivate_user.
struct Switch {
    // to is the target is_active value. The strings, in order, are the operation name, the reply
    // when the user is already in that state, the UserModel method to call, the log suffix, the
    // log context, the success message and the failure message.
    bool to;
    const char *op, *already, *record_op, *done, *context, *answer, *failure;
};

// The current is_active, taken by truthiness, is compared with s.to. A match answers 400 with
// s.already and calls no model method. A falsy return from the model method gives an internal
// error; otherwise the log line joins username and suffix, for example "User trader1 deactivated".
py::object set_state(py::object self, py::object user_id, const Switch &s) {
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, s.op, user_id, s.failure, [&]() -> py::object {
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        if (py::bool_(user.attr("is_active")).cast<bool>() == s.to) return svc::error(self, s.already, 400, nullptr);
        if (!py::bool_(user.attr(s.record_op)())) return svc::internal(self, s.failure);
        svc::info(self, "User " + text(user.attr("username")) + s.done, s.context, py::str(user.attr("id")));
        return svc::success(self, py::none(), s.answer);
    });
}

// Aggregate initialisation is positional, so the values must follow Switch's field order.
const Switch kActivate{true, "activate_user", "User account is already active", "activate", " activated",
                       "user_activation", "User account activated successfully", "Failed to activate user"};
const Switch kDeactivate{false, "deactivate_user", "User account is already deactivated", "deactivate",
                         " deactivated", "user_deactivation", "User account deactivated successfully",
                         "Failed to deactivate user"};

// The username for the log line is read from the object after delete() has returned truthy.
py::object delete_user(py::object self, py::object user_id) {
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "delete_user", user_id, "Failed to delete user", [&]() -> py::object {
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        if (!py::bool_(user.attr("delete")())) return svc::internal(self, "Failed to delete user");
        svc::info(self, "User " + text(user.attr("username")) + " deleted", "user_deletion", py::str(user.attr("id")));
        return svc::success(self, py::none(), "User account deleted successfully");
    });
}

// Built from the record's attributes rather than to_dict. user_id is turned into a string, and
// both timestamps go through the service's format_datetime. account_age_days stays None when
// created_at is falsy; otherwise it counts whole days up to datetime.now(), which is local time.
py::object get_user_stats(py::object self, py::object user_id) {
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "get_user_stats", user_id, "Failed to retrieve user statistics", [&]() -> py::object {
        py::object user = users().attr("find")(user_id);
        if (!py::bool_(user)) return svc::not_found(self, "User");
        py::object created = user.attr("created_at");
        py::dict stats;
        stats["user_id"] = py::str(user.attr("id"));
        for (const char *f : {"username", "email", "role", "is_active"}) stats[f] = user.attr(f);
        stats["created_at"] = self.attr("format_datetime")(created);
        stats["updated_at"] = self.attr("format_datetime")(user.attr("updated_at"));
        stats["account_age_days"] = py::none();
        if (py::bool_(created)) {
            // timedelta.days is the floor of the difference: 23 h give 0, one hour ahead -1.
            py::object now = korvane::imp("datetime").attr("datetime").attr("now")();
            stats["account_age_days"] = now.attr("__sub__")(created).attr("days");
        }
        return svc::success(self, stats, "User statistics retrieved successfully");
    });
}

}  // namespace

// The first parameter string holds the defaults page=1, per_page=20, role=None, active_only=True.
// The second lists the same names without them.
void add_admin_reads(py::handle name, py::dict ns) {
    ns["get_user"] = svc::define(name, "get_user", "self, user_id", "self, user_id", py::cpp_function(&get_user),
                                 "Get user by ID");
    ns["get_users"] = svc::define(name, "get_users", "self, page=1, per_page=20, role=None, active_only=True",
                                  "self, page, per_page, role, active_only", py::cpp_function(&get_users),
                                  "Get list of users with pagination and filtering");
}

// def captures ns and name by reference and is used only within this call. All four methods take
// self and user_id. The activation pair are lambdas that pass the matching Switch table to
// set_state.
void add_admin(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, "self, user_id", "self, user_id", std::move(impl), doc);
    };
    def("deactivate_user", py::cpp_function([](py::object self, py::object id) { return set_state(self, id, kDeactivate); }),
        "Deactivate user account");
    def("activate_user", py::cpp_function([](py::object self, py::object id) { return set_state(self, id, kActivate); }),
        "Activate user account");
    def("delete_user", py::cpp_function(&delete_user), "Delete user account");
    def("get_user_stats", py::cpp_function(&get_user_stats), "Get user statistics and summary");
}

}  // namespace accounts
