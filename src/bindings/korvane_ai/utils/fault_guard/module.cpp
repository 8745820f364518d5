// korvane_ai.utils.fault_guard: the framework's exception family with severity
// and category, error records, and the error handler with recovery strategies.
#include "fault_guard.hpp"
#include "korvane/pysig.hpp"

namespace fault_guard {

// Builds the fault_guard extension module: two enums for severity and category, an ErrorInfo
// dataclass, the exception types, and an ErrorHandler class. The ErrorHandler methods are put into
// one namespace dict by init_registry and init_handler before the class is created. The shared
// Handles H keeps the module, the datetime class, both enum classes and selected enum members, so
// the other functions reach them without a fresh lookup. H is filled before init_exceptions and
// the class setup are called. One ErrorHandler instance is stored as the module attribute
// _fault_guard, and the module-level functions forward to it.
Handles H;

// The returned handle owns no reference, because the temporary attribute lookup is released at
// return; the member stays valid only through its enum class.
py::handle severity(const char *name) { return H.ErrorSeverity.attr(name).ptr(); }
py::handle category(const char *name) { return H.ErrorCategory.attr(name).ptr(); }

}  // namespace fault_guard

using namespace fault_guard;

namespace {

// Each member's value is its name lowercased, e.g. "CONFIGURATION" gives the pair
// ("CONFIGURATION", "configuration"); the pairs keep the order in which they are given.
py::object make_enum(py::module_ m, const char *name, const char *doc, std::initializer_list<const char *> names) {
    py::list members;
    for (const char *n : names) {
        std::string value = n;
        // The unsigned char cast keeps std::tolower defined for bytes above 127.
        for (auto &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        members.append(py::make_tuple(n, value));
    }
    py::object cls = korvane::make_enum(m, name, members);
    // The docstring is set on the finished class, after korvane::make_enum has built it.
    cls.attr("__doc__") = doc;
    return cls;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    py::options options;
    // Turns off pybind11's generated signature lines in docstrings, since sign_functions supplies
    // the signatures at the end.
    options.disable_function_signatures();
    m.doc() = "Fault handling: framework exceptions, error records and the error handler.";
    // The registry code reads the module's name and its get_logger from here, so this is set
    // before any ErrorHandler exists.
    H.module = m;
    // The datetime class is leaked so that H can hold it for the life of the process.
    H.datetime = korvane::leak(korvane::imp("datetime").attr("datetime"));
    korvane::bind_get_logger(m);

    H.ErrorSeverity = korvane::leak(make_enum(m, "ErrorSeverity", "Error severity levels.",
                                              {"LOW", "MEDIUM", "HIGH", "CRITICAL"}));
    H.ErrorCategory = korvane::leak(make_enum(m, "ErrorCategory", "Error categories.",
                                              {"IMPORT", "MEMORY", "THREAD", "TRADING", "MODEL", "CONFIGURATION",
                                               "NETWORK", "VALIDATION", "TEST", "UNKNOWN"}));
    // enum members live as long as their class, which is leaked
    H.low = severity("LOW");
    H.medium = severity("MEDIUM");
    H.high = severity("HIGH");
    H.critical = severity("CRITICAL");
    H.unknown = category("UNKNOWN");

    py::object typing = korvane::imp("typing");
    // Optional[str] is the type of stack_trace and recovery_action, which both default to None.
    py::object opt_str = typing.attr("Optional")[korvane::builtin("str")];
    py::list fields;
    fields.append(korvane::dc_field("error_type", korvane::builtin("str")));
    fields.append(korvane::dc_field("message", korvane::builtin("str")));
    fields.append(korvane::dc_field("severity", py::reinterpret_borrow<py::object>(H.ErrorSeverity)));
    fields.append(korvane::dc_field("category", py::reinterpret_borrow<py::object>(H.ErrorCategory)));
    fields.append(korvane::dc_field("timestamp", korvane::imp("datetime").attr("datetime")));
    // context takes dict as a factory rather than a fixed default, the dataclass form that gives
    // each record its own dict.
    fields.append(korvane::dc_field_factory(
        "context", typing.attr("Dict")[py::make_tuple(korvane::builtin("str"), typing.attr("Any"))],
        korvane::builtin("dict")));
    // Fields with defaults come after every field without one, as dataclasses require, so new
    // required fields must go above context.
    fields.append(korvane::dc_field("stack_trace", opt_str, py::none()));
    fields.append(korvane::dc_field("recovery_action", opt_str, py::none()));
    py::dict info_ns;
    info_ns["__doc__"] = "Information about an error.";
    H.ErrorInfo = korvane::leak(korvane::make_dataclass(m, "ErrorInfo", fields, info_ns));

    // The exception types are set up after the enums and ErrorInfo exist in H.
    init_exceptions(m);

    py::dict ns;
    ns["__doc__"] = "Centralized error handling with classification, recovery strategies and statistics.";
    // Both calls fill the same dict, and the class is built only after both, so every method is
    // present when the class is created.
    init_registry(ns);
    init_handler(ns);
    korvane::new_class(m, "ErrorHandler", py::make_tuple(), ns);
    // Creating the instance runs __init__, which registers the default strategies, so this happens
    // during this module's import.
    m.attr("_fault_guard") = m.attr("ErrorHandler")();

    py::handle mod = m;
    // Each wrapper captures only the module and looks up _fault_guard at call time, so replacing
    // that attribute redirects all four functions.
    m.def("get_fault_guard", [mod]() { return mod.attr("_fault_guard"); }, "Get the global error handler instance.");
    m.def(
        "handle_error",
        [mod](py::object error, py::object context, py::kwargs kwargs) {
            // Extra keyword arguments are passed unchanged to the instance's handle_error.
            return mod.attr("_fault_guard").attr("handle_error")(error, context, **kwargs);
        },
        py::arg("error"), py::arg("context"), "Handle an error with the global error handler.");
    m.def(
        "register_recovery_strategy",
        [mod](py::object cat, py::object strategy) {
            mod.attr("_fault_guard").attr("register_recovery_strategy")(cat, strategy);
        },
        py::arg("category"), py::arg("strategy"), "Register a recovery strategy with the global error handler.");
    m.def(
        "register_error_callback",
        [mod](py::object callback) { mod.attr("_fault_guard").attr("register_error_callback")(callback); },
        py::arg("callback"), "Register an error callback with the global error handler.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
