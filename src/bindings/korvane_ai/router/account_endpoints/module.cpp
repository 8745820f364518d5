/*
 * Builds the account router module at import time. It binds the imported names, creates the
 * logger, defines four request models and creates UserRouter as a subclass of BaseRouter.
 * UserRouter.__init__ calls the base __init__ with "/users" and the "Users" tag, creates a
 * controller, then calls _setup_routes. That method collects the handlers from account_routes.cpp
 * and admin_routes.cpp and registers each on self.router. The shared module and logger handles are
 * set in module init before the class exists, and the handlers read them on every request.
 */
#include "accounts.hpp"

#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace accounts {

// Both handles are set in module init. guarded logs through logger, and model reads request
// classes from module.
py::handle logger, module;

namespace {

namespace web = korvane::web;

// g_cls serves the super() call and the handlers' __module__. g_controller is the class
// instantiated for each router.
py::handle g_cls, g_controller;

// Handlers are collected, then registered, in this order: account routes, per-account routes,
// profile.
void setup_routes(py::object self) {
    std::vector<Handler> handlers;
    account_handlers(self, handlers);
    admin_handlers(self, handlers);
    profile_handler(self, handlers);
    py::object router = self.attr("router");
    py::object partial = korvane::imp("functools").attr("partial");
    py::object module_name = py::reinterpret_borrow<py::object>(g_cls).attr("__module__");
    py::object base = py::reinterpret_borrow<py::object>(module).attr("BaseRouter");
    for (Handler &h : handlers) {
        // partial(impl, self): the handler reaches its router through an object the collector sees.
        py::object fn = web::async_def(h.name, h.params, partial(h.impl, self), h.doc, module_name);
        // Its dependencies judge the caller once the body is read; a body that
        // cannot be read is answered only after the same check.
        for (const korvane::Param &p : h.params)
            if (p.name == "current_user")
                web::mark_bearer(fn, web::bearer_of(base), base.attr("authenticate"), web::CheckedBy::Dependencies);
        // Each route is registered for a single HTTP method.
        py::list methods;
        methods.append(h.method);
        // Every route declares the same response model, a str-to-Any map.
        router.attr("add_api_route")(h.path, fn, py::arg("methods") = methods,
                                     py::arg("response_model") = web::str_any_map());
    }
}

// self.router is read by _setup_routes but not set in this file; the base __init__ runs before it.
// The controller is created before the routes, whose handlers read self.controller when a request
// arrives.
void init_impl(py::object self) {
    py::list tags;
    tags.append("Users");
    korvane::super_attr(g_cls, self, "__init__")("/users", tags);
    self.attr("controller") = py::reinterpret_borrow<py::object>(g_controller)();
    self.attr("_setup_routes")();
}

py::object text(py::object t) { return web::optional(t); }

// An Ellipsis default marks a field as required. UserCreateRequest defaults role to "user". Every
// UserUpdateRequest field is optional with default None, so update_user's exclude_unset tells an
// omitted field from one sent as null.
void request_models(py::module_ m) {
    py::object str = korvane::builtin("str"), email = korvane::imp("pydantic").attr("EmailStr");
    py::object opt_str = text(str), none = py::none(), req = py::ellipsis();
    auto field = [](const char *name, py::object ann, py::object def) { return web::Field{name, ann, def}; };
    web::request_model(m, "UserCreateRequest",
                       {field("username", str, req), field("email", email, req), field("password", str, req),
                        field("role", opt_str, py::str("user"))});
    web::request_model(m, "UserUpdateRequest",
                       {field("username", opt_str, none), field("email", text(email), none),
                        field("role", opt_str, none), field("is_active", text(korvane::builtin("bool")), none)});
    web::request_model(m, "UserLoginRequest", {field("username", str, req), field("password", str, req)});
    web::request_model(m, "PasswordUpdateRequest",
                       {field("current_password", str, req), field("new_password", str, req)});
}

}  // namespace

// current_user must provide get, so a mapping is expected. A missing key gives None.
py::object user_field(py::handle current_user, const char *key) {
    return py::reinterpret_borrow<py::object>(current_user).attr("get")(key);
}

}  // namespace accounts

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "UserRouter: login, registration and user administration routes under /users.";
    py::object name = m.attr("__name__");
    // Level 0 means absolute imports of fastapi, typing and pydantic.
    korvane::bind_imports(m, 0, {{"fastapi", {"APIRouter", "Depends", "HTTPException", "status"}},
                                 {"typing", {"Dict", "Any", "Optional"}},
                                 {"pydantic", {"BaseModel", "EmailStr"}}});
    // Level 2 is relative: the import resolves as from ..controller.account_service.
    py::object controller = korvane::import_names(m, 2, "controller.account_service", {"UserController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    m.attr("UserController") = controller;
    m.attr("BaseRouter") = base;
    m.attr("logging") = korvane::imp("logging");
    // module and logger are set before the request models and the class are built, because the
    // handlers and guarded read them.
    accounts::module = m;
    accounts::logger = korvane::leak(korvane::std_logger(py::str(name).cast<std::string>()));
    m.attr("logger") = accounts::logger;
    accounts::g_controller = korvane::leak(controller);
    accounts::request_models(m);

    py::dict ns;
    ns["__doc__"] = "User router for authentication and user management";
    // Both methods are exposed as Python functions taking self; _setup_routes carries a docstring
    // and __init__ does not.
    ns["__init__"] = korvane::python_def("__init__", "self", "self", py::cpp_function(&accounts::init_impl),
                                         py::dict(), nullptr, name);
    ns["_setup_routes"] = korvane::python_def("_setup_routes", "self", "self",
                                              py::cpp_function(&accounts::setup_routes), py::dict(),
                                              "Setup user routes", name);
    accounts::g_cls = korvane::leak(korvane::new_class(m, "UserRouter", py::make_tuple(base), ns));
}
