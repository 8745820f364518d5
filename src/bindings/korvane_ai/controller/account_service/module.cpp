/*
 * Builds the Python module that defines UserController. It exposes FastAPI's status and
 * JSONResponse, imports UserModel and BaseController by relative path, and stores UserModel in
 * accounts::user_model for the methods. Four helpers fill one namespace, and the class is then
 * created over BaseController.
 */
#include "accounts.hpp"

#include "korvane/relimport.hpp"

namespace accounts {
py::handle user_model;
}

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "User controller: registration, login checks, profiles, passwords and account administration.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    py::object user_model = korvane::import_names(m, 2, "model.account_records", {"UserModel"})[0];
    py::object base = korvane::import_names(m, 1, "service_core", {"BaseController"})[0];
    m.attr("UserModel") = user_model;
    m.attr("BaseController") = base;
    accounts::user_model = korvane::leak(user_model);
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "User controller for user management and authentication";
    // Every helper writes into the same dict, so a method name defined twice would keep the later
    // one.
    accounts::add_profile(name, ns);
    accounts::add_admin_reads(name, ns);
    accounts::add_profile_changes(name, ns);
    accounts::add_admin(name, ns);
    korvane::new_class(m, "UserController", py::make_tuple(base), ns);
}
