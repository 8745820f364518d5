// DependencyContainer: registration, resolution under three lifetimes, scopes.
#include "service_locator.hpp"

namespace service_locator {

namespace {

// Gives each container a logger named after the module, three empty maps and no active scope.
// Because of that, a container built here treats scoped services like transients until begin_scope
// hands out a copy with a scope name set.
void init(py::object self) {
    self.attr("logger") = H.module.attr("get_logger")(H.module.attr("__name__"));
    self.attr("services") = py::dict();
    self.attr("singleton_instances") = py::dict();
    self.attr("scoped_instances") = py::dict();
    self.attr("_current_scope") = py::none();
}

// Stores a ServiceRegistration under the name. A name that is already taken has its registration
// replaced after a warning.
void register_(py::object self, py::object name, py::object service_type, py::object implementation_type,
               py::object factory, py::object lifetime) {
    py::dict services = self.attr("services");
    py::object logger = self.attr("logger");
    std::string sname = korvane::str_of(name);
    if (services.contains(name)) korvane::log_warning(logger, "Service " + sname + " already registered, overwriting");
    services[name] = H.ServiceRegistration(py::arg("service_type") = service_type,
                                           py::arg("implementation_type") = implementation_type,
                                           py::arg("factory") = factory, py::arg("lifetime") = lifetime);
    // The lifetime's enum value is logged, for example "singleton" for ServiceLifetime.SINGLETON.
    korvane::log_debug(logger, "Registered service: " + sname + " (" + korvane::str_of(lifetime.attr("value")) + ")");
}

// A factory that asks for its own service recurses through here; the
// interpreter's recursion limit turns that into a RecursionError, not a crash.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while resolving a service") != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Resolves a name. An unknown name raises KeyError. A cached singleton or a cached scoped instance
// is returned at once. Otherwise _create_instance builds the instance, and it is cached according
// to its lifetime.
py::object get(py::object self, py::object name) {
    py::dict services = self.attr("services");
    if (!services.contains(name)) {
        korvane::raise(korvane::builtin("KeyError"), "Service " + korvane::str_of(name) + " not registered");
    }
    py::object reg = services[name];
    py::object lifetime = reg.attr("lifetime");
    // The scope counts as active only when its name is truthy. A scope named with an empty string
    // behaves as if there were no scope.
    bool scoped_active = py::bool_(self.attr("_current_scope"));
    py::dict singletons = self.attr("singleton_instances");
    py::dict scoped = self.attr("scoped_instances");
    bool is_singleton = lifetime.equal(H.singleton);
    // Any lifetime that is neither singleton nor scoped is built afresh on every call, which is
    // how transient works.
    bool is_scoped = !is_singleton && lifetime.equal(H.scoped);
    if (is_singleton && singletons.contains(name)) return singletons[name];
    // A scoped instance is reused only inside an active scope. With no scope, scoped services are
    // rebuilt each time and never stored.
    if (is_scoped && scoped_active && scoped.contains(name)) return scoped[name];
    py::object instance;
    {
        // The guard is held only around creation. A factory that calls get for its own name nests
        // through here until the interpreter's limit is reached.
        RecursionGuard guard;
        instance = self.attr("_create_instance")(reg);
    }
    // Caching happens only after creation succeeds. If a factory raises, nothing is stored, and
    // the next get tries again.
    if (is_singleton) {
        singletons[name] = instance;
    } else if (is_scoped && scoped_active) {
        scoped[name] = instance;
    }
    return instance;
}

// Tries the factory first, then implementation_type, then service_type itself. Each is called with
// no arguments, and a None or falsy entry is skipped.
py::object create_instance(py::object self, py::object reg) {
    try {
        py::object factory = reg.attr("factory");
        if (py::bool_(factory)) return factory();
        py::object impl = reg.attr("implementation_type");
        if (py::bool_(impl)) return impl();
        return reg.attr("service_type")();
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are logged. Both those and interrupts such as
        // KeyboardInterrupt propagate unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(self.attr("logger"), "Failed to create instance of " +
                                                    korvane::str_of(reg.attr("service_type")) + ": " +
                                                    korvane::error_text(e));
        throw;
    }
}

// Returns a new container, and this one is left untouched. The new one gets shallow copies of the
// registrations and of the cached singletons, empty scoped_instances, and the given scope name.
// Registrations made inside the scope never reach the parent. A singleton first created inside the
// scope is cached only in the scope's copy.
py::object begin_scope(py::object self, py::object scope_name) {
    py::object scope = H.DependencyContainer();
    scope.attr("services") = self.attr("services").attr("copy")();
    scope.attr("singleton_instances") = self.attr("singleton_instances").attr("copy")();
    scope.attr("_current_scope") = scope_name;
    return scope;
}

// Drops this container's scoped instances and marks it as having no scope. Later scoped lookups
// rebuild instead of reusing.
void end_scope(py::object self) {
    self.attr("scoped_instances").attr("clear")();
    self.attr("_current_scope") = py::none();
}

// Calls target_type with exactly the given keyword arguments. Nothing is looked up in the
// container. Failures are logged, then re-raised.
py::object resolve_dependencies(py::object self, py::object target_type, py::kwargs kwargs) {
    try {
        return target_type(**kwargs);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(self.attr("logger"), "Failed to resolve dependencies for " + korvane::str_of(target_type) +
                                                    ": " + korvane::error_text(e));
        throw;
    }
}

// Empties all three maps in place, so dict objects held elsewhere see the change.
void clear(py::object self) {
    self.attr("services").attr("clear")();
    self.attr("singleton_instances").attr("clear")();
    self.attr("scoped_instances").attr("clear")();
    self.attr("_current_scope") = py::none();
    korvane::log_info(self.attr("logger"), "Dependency container cleared");
}

}  // namespace

// Fills the class namespace before the class is created. Each entry becomes a method taking self.
void init_container(py::dict ns) {
    using korvane::method;
    // Singleton is the default lifetime of register.
    py::object single = py::reinterpret_borrow<py::object>(H.singleton);
    ns["__init__"] = method("__init__", &init, py::arg("self"));
    ns["register"] = method("register", &register_, py::arg("self"), py::arg("service_name"), py::arg("service_type"),
                            py::arg("implementation_type") = py::none(), py::arg("factory") = py::none(),
                            py::arg("lifetime") = single, "Register a service under a name.");
    // Each pair is a method name and a lifetime word. The loop below turns each pair into a
    // wrapper with that lifetime fixed.
    const char *shorthands[][2] = {{"register_singleton", "singleton"},
                                   {"register_transient", "transient"},
                                   {"register_scoped", "scoped"}};
    for (auto &sh : shorthands) {
        py::object lifetime = py::reinterpret_borrow<py::object>(
            std::string(sh[1]) == "singleton"   ? H.singleton
            : std::string(sh[1]) == "transient" ? H.transient
                                                : H.scoped);
        std::string doc = std::string("Register a ") + sh[1] + " service.";
        ns[sh[0]] = method(
            sh[0],
            [lifetime](py::object self, py::object name, py::object type, py::object impl, py::object factory) {
                // Goes through self.register by attribute lookup, so an override of register on a
                // subclass or instance is the one used.
                self.attr("register")(name, type, impl, factory, lifetime);
            },
            py::arg("self"), py::arg("service_name"), py::arg("service_type"),
            py::arg("implementation_type") = py::none(), py::arg("factory") = py::none(), doc.c_str());
    }
    ns["get"] = method("get", &get, py::arg("self"), py::arg("service_name"), "Resolve a service instance by name.");
    ns["_create_instance"] = method("_create_instance", &create_instance, py::arg("self"), py::arg("registration"),
                                    "Create a service instance from its registration.");
    ns["begin_scope"] = method("begin_scope", &begin_scope, py::arg("self"), py::arg("scope_name"),
                               "Begin a new dependency scope.");
    ns["end_scope"] = method("end_scope", &end_scope, py::arg("self"), "End the current dependency scope.");
    ns["resolve_dependencies"] = method("resolve_dependencies", &resolve_dependencies, py::arg("self"),
                                        py::arg("target_type"), "Construct a type with the given keyword arguments.");
    // Returns a shallow copy, so a caller adding or removing keys does not change the
    // registrations.
    ns["get_registered_services"] = method(
        "get_registered_services", [](py::object self) { return self.attr("services").attr("copy")(); }, py::arg("self"),
        "Get all registered services.");
    ns["is_registered"] = method(
        "is_registered",
        [](py::object self, py::object name) { return py::dict(self.attr("services")).contains(name); },
        py::arg("self"), py::arg("service_name"), "Check if a service is registered.");
    ns["clear"] = method("clear", &clear, py::arg("self"), "Clear all services.");
}

}  // namespace service_locator
