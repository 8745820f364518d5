// korvane_ai.utils.service_locator: services registered by name and handed
// out as transients, singletons or scoped instances; one process-wide container.
#include "service_locator.hpp"
#include "korvane/pysig.hpp"

namespace service_locator {
// The module's shared handles. The module init below fills them, and the container methods read
// them, for example when comparing lifetimes.
Handles H;
}

using namespace service_locator;

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    py::options options;
    // pybind11's generated signatures are turned off. sign_functions at the end supplies the
    // parameter lists instead.
    options.disable_function_signatures();
    m.doc() = "Dependency container: services by name under three lifetimes.";
    // Set before any container exists, because a container's init looks up get_logger and __name__
    // through this handle.
    H.module = m;
    korvane::bind_get_logger(m);

    py::list members;
    members.append(py::make_tuple("TRANSIENT", "transient"));
    members.append(py::make_tuple("SINGLETON", "singleton"));
    members.append(py::make_tuple("SCOPED", "scoped"));
    // Each tuple is a member name and its string value, for example SCOPED with "scoped".
    py::object lifetime = korvane::make_enum(m, "ServiceLifetime", members);
    lifetime.attr("__doc__") = "Service lifetime options.";
    // Kept in H so get and init_container compare and default against these exact members.
    H.transient = korvane::leak(lifetime.attr("TRANSIENT"));
    H.singleton = korvane::leak(lifetime.attr("SINGLETON"));
    H.scoped = korvane::leak(lifetime.attr("SCOPED"));

    py::object typing = korvane::imp("typing");
    py::object optional = typing.attr("Optional");
    py::list fields;
    fields.append(korvane::dc_field("service_type", korvane::builtin("type")));
    fields.append(korvane::dc_field("implementation_type", optional[korvane::builtin("type")], py::none()));
    fields.append(korvane::dc_field("factory", optional[typing.attr("Callable")], py::none()));
    // A registration built without a lifetime gets SINGLETON, matching register's default.
    fields.append(korvane::dc_field("lifetime", lifetime, py::reinterpret_borrow<py::object>(H.singleton)));
    fields.append(korvane::dc_field("instance", optional[typing.attr("Any")], py::none()));
    py::dict reg_ns;
    reg_ns["__doc__"] = "Service registration information.";
    H.ServiceRegistration = korvane::leak(korvane::make_dataclass(m, "ServiceRegistration", fields, reg_ns));

    py::dict ns;
    ns["__doc__"] = "Simple dependency injection container.";
    // The namespace is filled before new_class, so the class is created with its methods in place.
    init_container(ns);
    H.DependencyContainer = korvane::leak(korvane::new_class(m, "DependencyContainer", py::make_tuple(), ns));
    // The process-wide container is created at import. The functions below look up _container on
    // every call, so rebinding that attribute redirects them.
    m.attr("_container") = m.attr("DependencyContainer")();

    py::handle mod = m;
    m.def("get_container", [mod]() { return mod.attr("_container"); }, "Get the global dependency container.");
    m.def(
        "register_service",
        [mod](py::object name, py::object type, py::kwargs kwargs) {
            // Extra keywords such as lifetime or factory pass straight through to register.
            mod.attr("_container").attr("register")(name, type, **kwargs);
        },
        py::arg("service_name"), py::arg("service_type"), "Register a service in the global container.");
    m.def(
        "get_service", [mod](py::object name) { return mod.attr("_container").attr("get")(name); },
        py::arg("service_name"), "Get a service from the global container.");
    m.def(
        "begin_scope", [mod](py::object name) { return mod.attr("_container").attr("begin_scope")(name); },
        py::arg("scope_name"), "Begin a new scope in the global container.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
