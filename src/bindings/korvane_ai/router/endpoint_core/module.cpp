/*
 * Builds the endpoint_core module, whose other sources read the module, logger and security
 * handles it sets here. The handles are set first because add_auth wraps security in a Depends
 * marker while it builds get_current_user, and add_api_router must run before any BaseRouter is
 * made, since __init__ calls api_router. __init__, get_router and the members that add_auth and
 * add_utils add are all collected in one dict, which new_class then turns into BaseRouter.
 */
#include "core.hpp"

#include "korvane/pydef.hpp"

namespace core {

py::handle module, logger, security;

namespace {

// prefix must be a str and tags a list or None; self.tags becomes an empty list when tags is None
// or empty, while the router is given tags as passed.
void init_impl(py::object self, py::object prefix, py::object tags) {
    korvane::require(prefix, korvane::Kind::Str, "prefix");
    korvane::require(tags, korvane::Kind::List, "tags", true);
    self.attr("prefix") = prefix;
    self.attr("tags") = (!tags.is_none() && py::len(tags) > 0) ? tags : py::list();
    self.attr("router") = api_router(py::arg("prefix") = prefix, py::arg("tags") = tags);
}

}  // namespace
}  // namespace core

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "BaseRouter: the base of the service layer's REST routers, with bearer authentication.";
    py::object name = m.attr("__name__");
    core::module = m;
    core::logger = korvane::leak(korvane::std_logger(py::str(name).cast<std::string>()));
    m.attr("logger") = core::logger;
    py::object bearer = korvane::web::fastapi_security("HTTPBearer");
    core::security = korvane::leak(bearer());
    m.attr("security") = core::security;
    // Reads that only sometimes need an identity take the credentials when sent.
    m.attr("optional_security") = bearer(py::arg("auto_error") = false);
    m.attr("DEV_TOKEN_SETTING") = "KORVANE_AI_DEV_TOKEN";
    m.attr("DEV_USER_ID") = core::dev_user_id;
    core::add_api_router(m);

    py::dict ns;
    ns["__doc__"] = "Base router class with common functionality";
    py::dict env;
    env["_empty"] = "";
    // The env dict binds _empty to "", so BaseRouter() with no arguments gets an empty prefix.
    ns["__init__"] = korvane::python_def("__init__", "self, prefix=_empty, tags=None", "self, prefix, tags",
                                         py::cpp_function(&core::init_impl), env, nullptr, name);
    ns["get_router"] = korvane::python_def(
        "get_router", "self", "self", py::cpp_function([](py::object self) { return self.attr("router"); }),
        py::dict(), "Get the FastAPI router instance", name);
    // Both calls write into ns before new_class below, so their members become BaseRouter methods.
    core::add_auth(name, ns);
    core::add_utils(name, ns);
    korvane::new_class(m, "BaseRouter", py::make_tuple(korvane::builtin("object")), ns);
}
