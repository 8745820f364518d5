// korvane_ai.utils.lazy_loader: imports modules and classes named at run time,
// answering None (with a logged warning) when they are missing, with one
// fallback module, a cache of successes and a record of failures.
#include "korvane/glue.hpp"
#include "korvane/runtime.hpp"
#include "korvane/pysig.hpp"

namespace {

// Defines the ImportManager class from C++ functions placed in a namespace dict and keeps one
// instance as the module attribute _lazy_loader, to which the module-level functions forward.
// safe_import answers from a per-instance cache first; otherwise import_checked imports the module
// and tests the required attributes. A success is cached, while an ImportError is recorded in
// failed_imports, logged and retried once with the fallback module. import_class builds on
// safe_import and answers None both for a missing module and for a missing class. g_module is this
// extension module, used for get_logger and the module name.
py::handle g_module;

void init(py::object self) {
    // The logger is named after this module, so every instance logs under the same name.
    self.attr("logger") = g_module.attr("get_logger")(g_module.attr("__name__"));
    self.attr("import_cache") = py::dict();
    self.attr("failed_imports") = py::dict();
    self.attr("fallback_modules") = py::dict();
}

// Import `name` and test the required attributes; an ImportError (the
// missing-attribute failure included) propagates to the caller's guard.
py::object import_checked(py::object name, py::object required) {
    py::object module = korvane::imp("importlib").attr("import_module")(name);
    // None or any false value, such as an empty list, skips the attribute check and returns the
    // module as imported.
    if (required.is_none() || !py::bool_(required)) return module;
    py::list missing;
    for (auto attr : required) {
        // only an AttributeError means "absent"; any other failure passes on
        PyObject *value = PyObject_GetAttr(module.ptr(), attr.ptr());
        if (value != nullptr) {
            // Only presence matters, so the fetched value is released at once.
            Py_DECREF(value);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // Every missing name is collected before raising, so the message lists them all, e.g.
        // ['a', 'b'].
        missing.append(attr);
    }
    if (py::len(missing) > 0) {
        std::string text = "Module " + korvane::str_of(name) + " missing attributes: " + korvane::str_of(py::repr(missing));
        // Raising ImportError makes safe_import treat a missing attribute as a failed import, with
        // the fallback tried next.
        korvane::raise(korvane::builtin("ImportError"), text);
    }
    return module;
}

py::object safe_import(py::object self, py::object name, py::object fallback, py::object required) {
    py::dict cache = self.attr("import_cache");
    // A hit returns at once, with no check of required_attributes; that check ran only on the call
    // that filled the cache.
    if (cache.contains(name)) return cache[name];
    py::object logger = self.attr("logger");
    try {
        py::object module = import_checked(name, required);
        // The cache key is the name exactly as passed.
        cache[name] = module;
        korvane::log_debug(logger, "Successfully imported " + korvane::str_of(name));
        return module;
    } catch (py::error_already_set &e) {
        // Only ImportError and its subclasses, such as ModuleNotFoundError, are recorded; any
        // other error propagates to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        std::string text = korvane::error_text(e);
        // A later failure for the same name replaces the earlier text.
        self.attr("failed_imports")[name] = py::str(text);
        korvane::log_warning(logger, "Failed to import " + korvane::str_of(name) + ": " + text);
    }
    // The fallback is tried only when it is set, non-empty and differs from the name, so a module
    // is never its own fallback.
    if (!fallback.is_none() && py::bool_(fallback) && fallback.not_equal(name)) {
        korvane::log_info(logger, "Trying fallback module: " + korvane::str_of(fallback));
        // The retry passes None as its own fallback, so at most one fallback step is taken;
        // required_attributes applies there too.
        return self.attr("safe_import")(fallback, py::none(), required);
    }
    return py::none();
}

py::object import_class(py::object self, py::object module_name, py::object class_name, py::object fallback) {
    // required_attributes is not passed, so a class lookup never checks module attributes first.
    py::object module = self.attr("safe_import")(module_name, fallback);
    if (module.is_none()) return module;
    try {
        // A missing class raises AttributeError, which gives None below; any other error
        // propagates.
        return module.attr(class_name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        korvane::log_error(self.attr("logger"), "Class " + korvane::str_of(class_name) + " not found in " +
                                                    korvane::str_of(module_name) + ": " + korvane::error_text(e));
        return py::none();
    }
}

void register_fallback(py::object self, py::object primary, py::object fallback) {
    // Replaces any fallback recorded earlier for the same primary module.
    self.attr("fallback_modules")[primary] = fallback;
    korvane::log_info(self.attr("logger"),
                      "Registered fallback " + korvane::str_of(fallback) + " for " + korvane::str_of(primary));
}

py::dict get_import_status(py::object self) {
    py::dict status;
    // The cached names are copied into a list, but the other two dicts are the manager's own
    // objects, so changes to them reach the manager.
    status["cached_modules"] = py::list(self.attr("import_cache").attr("keys")());
    status["failed_imports"] = self.attr("failed_imports");
    status["fallback_modules"] = self.attr("fallback_modules");
    return status;
}

void clear_cache(py::object self) {
    // Only successes are cleared; failed_imports keeps its entries.
    self.attr("import_cache").attr("clear")();
    korvane::log_info(self.attr("logger"), "Import cache cleared");
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Import manager: optional imports of modules and classes named at run time.";
    g_module = m;
    korvane::bind_get_logger(m);

    using korvane::method;
    py::dict ns;
    ns["__doc__"] = "Manages optional imports with caching, fallbacks and failure records.";
    ns["__init__"] = method("__init__", &init, py::arg("self"));
    // Both optional parameters default to None.
    ns["safe_import"] = method("safe_import", &safe_import, py::arg("self"), py::arg("module_name"),
                               py::arg("fallback_module") = py::none(), py::arg("required_attributes") = py::none(),
                               "Safely import a module, answering None when it cannot be imported.");
    ns["import_class"] = method("import_class", &import_class, py::arg("self"), py::arg("module_name"),
                                py::arg("class_name"), py::arg("fallback_module") = py::none(),
                                "Import a class from a module, answering None when it is missing.");
    ns["register_fallback"] = method("register_fallback", &register_fallback, py::arg("self"),
                                     py::arg("primary_module"), py::arg("fallback_module"),
                                     "Register a fallback module for a primary module.");
    ns["get_import_status"] = method("get_import_status", &get_import_status, py::arg("self"),
                                     "Get the status of all imports.");
    ns["clear_cache"] = method("clear_cache", &clear_cache, py::arg("self"), "Clear the import cache.");
    korvane::new_class(m, "ImportManager", py::make_tuple(), ns);
    // The shared instance is created at import, so get_lazy_loader always has one to return.
    m.attr("_lazy_loader") = m.attr("ImportManager")();

    py::handle mod = m;
    // Each wrapper looks up _lazy_loader at call time, so replacing the attribute redirects them.
    m.def("get_lazy_loader", [mod]() { return mod.attr("_lazy_loader"); }, "Get the global import manager instance.");
    m.def(
        "safe_import",
        [mod](py::object name, py::object fallback, py::object required) {
            return mod.attr("_lazy_loader").attr("safe_import")(name, fallback, required);
        },
        py::arg("module_name"), py::arg("fallback_module") = py::none(), py::arg("required_attributes") = py::none(),
        "Safely import a module through the global import manager.");
    m.def(
        "import_class",
        [mod](py::object name, py::object cls, py::object fallback) {
            return mod.attr("_lazy_loader").attr("import_class")(name, cls, fallback);
        },
        py::arg("module_name"), py::arg("class_name"), py::arg("fallback_module") = py::none(),
        "Import a class through the global import manager.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
