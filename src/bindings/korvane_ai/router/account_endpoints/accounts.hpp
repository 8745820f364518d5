// korvane_ai.router.account_endpoints: UserRouter, the /users routes (login,
// registration, profiles and account administration) over UserController.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/web.hpp"

#include <string>
#include <vector>
#include <utility>

namespace accounts {

extern py::handle logger;  // the logger of korvane_ai.router.account_endpoints
extern py::handle module;  // the module (its request models)

// Runs a handler body: HTTP errors pass on; any other failure is logged as
// `prefix` + its text and answered 500 `detail` (its text stays in the log).
template <typename F>
py::object guarded(const char *prefix, const char *detail, F &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (korvane::web::is_http_error(e)) throw;
        korvane::log_error(logger, prefix + korvane::error_text(e));
    } catch (const std::exception &e) {
        korvane::log_error(logger, prefix + korvane::error_text(e));
    }
    korvane::web::raise_http(500, detail);
}

// One handler of a router instance: name, parameters after the instance, body.
struct Handler {
    const char *method, *path, *name, *doc;
    std::vector<korvane::Param> params;
    py::object impl;  // called as impl(router, *params)
};

// The handlers of `self`, appended in route order: login, register and the
// user list; the seven routes on one account; the caller's own profile.
void account_handlers(py::object self, std::vector<Handler> &out);  // account_routes.cpp
void admin_handlers(py::object self, std::vector<Handler> &out);    // admin_routes.cpp
void profile_handler(py::object self, std::vector<Handler> &out);   // account_routes.cpp

// current_user.get(key), None when absent.
py::object user_field(py::handle current_user, const char *key);

}  // namespace accounts
