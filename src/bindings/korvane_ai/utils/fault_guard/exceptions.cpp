// FrameworkError and its subclasses: real Exception classes carrying a
// severity, a category, a context map and the moment they were made.
#include "fault_guard.hpp"

namespace fault_guard {

namespace {

// A non-empty map is kept as the caller's own object; None or {} becomes a new map.
py::object own_map(py::object value) { return (!value.is_none() && py::bool_(value)) ? value : py::dict(); }

// Exception.__init__ gets only the message, so args holds just that and str(error) is the message.
// timestamp is taken once, when the exception is made.
void framework_init(py::object self, py::object message, py::object sev, py::object cat, py::object context) {
    korvane::builtin("Exception").attr("__init__")(self, message);
    self.attr("severity") = sev;
    self.attr("category") = cat;
    // None or {} gets a new dict, so instances never share one mutable default. A non-empty map
    // stays the caller's object, and changes through either reference are seen by both.
    self.attr("context") = own_map(context);
    self.attr("timestamp") = H.datetime.attr("now")();
}

// Calls FrameworkError.__init__ through H, after turning severity and category names into enum
// members with severity() and category().
void base_init(py::object self, py::object message, const char *sev, const char *cat, py::object context) {
    H.FrameworkError.attr("__init__")(self, message, severity(sev), category(cat), context);
}

// Overload for messages built as C++ strings, such as the formatted texts of the subclasses below.
void base_init(py::object self, const std::string &message, const char *sev, const char *cat, py::object context) {
    base_init(self, py::str(message), sev, cat, context);
}

using korvane::str_of;

// Builds a class namespace holding the docstring and __init__, and creates a class whose only base
// is FrameworkError. H.FrameworkError must therefore be set before any call.
py::object subclass(py::module_ m, const char *name, const char *doc, py::object init) {
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__init__"] = init;
    return korvane::exception_class(m, name, py::make_tuple(H.FrameworkError), ns);
}

}  // namespace

void init_exceptions(py::module_ m) {
    using korvane::method;
    py::dict ns;
    ns["__doc__"] = "Base exception for framework errors.";
    // The defaults borrow H.medium and H.unknown, so those handles must be filled before
    // init_exceptions runs.
    ns["__init__"] = method("__init__", &framework_init, py::arg("self"), py::arg("message"),
                            py::arg("severity") = py::reinterpret_borrow<py::object>(H.medium),
                            py::arg("category") = py::reinterpret_borrow<py::object>(H.unknown),
                            py::arg("context") = py::none());
    // leak keeps the class alive for good, because H holds plain handles that do not own a
    // reference.
    H.FrameworkError =
        korvane::leak(korvane::exception_class(m, "FrameworkError", py::make_tuple(korvane::builtin("Exception")), ns));

    // One context argument spec, defaulting to None, is reused by every subclass below.
    auto ctx = py::arg("context") = py::none();
    subclass(m, "ModelNotLoadedError", "Error when model is not loaded.",
             method(
                 "__init__",
                 [](py::object self, py::object model_name, py::object context) {
                     // For example, model_name "lstm" gives "Model 'lstm' is not loaded or
                     // initialized", with severity HIGH and category MODEL.
                     base_init(self, "Model '" + str_of(model_name) + "' is not loaded or initialized", "HIGH", "MODEL",
                               context);
                 },
                 py::arg("self"), py::arg("model_name"), ctx));
    subclass(m, "InvalidDataError", "Error when data is invalid or corrupted.",
             method(
                 "__init__",
                 [](py::object self, py::object message, py::object data_info, py::object context) {
                     base_init(self, message, "HIGH", "VALIDATION", context);
                     // data_info is set after base_init and goes through the same None-or-empty
                     // rule as context.
                     self.attr("data_info") = own_map(data_info);
                 },
                 py::arg("self"), py::arg("message"), py::arg("data_info") = py::none(), ctx));
    subclass(m, "ConfigurationValidationError", "Error when configuration validation fails.",
             method(
                 "__init__",
                 [](py::object self, py::object field, py::object value, py::object expected, py::object context) {
                     // The Python keyword is expected_type. For example, field "lr", value 0.5 and
                     // expected_type "float" give "Invalid configuration: lr=0.5 (expected
                     // float)".
                     base_init(self,
                               "Invalid configuration: " + str_of(field) + "=" + str_of(value) + " (expected " +
                                   str_of(expected) + ")",
                               "MEDIUM", "CONFIGURATION", context);
                 },
                 py::arg("self"), py::arg("field"), py::arg("value"), py::arg("expected_type"), ctx));
    // Its only base is FrameworkError, so it is not a subclass of the builtin MemoryError and
    // except MemoryError clauses that use the builtin name will not catch it.
    subclass(m, "MemoryError", "Error when memory allocation fails.",
             method(
                 "__init__",
                 [](py::object self, py::object operation, py::object required, py::object context) {
                     base_init(self, "Memory error during " + str_of(operation) + ": " + str_of(required) + " required",
                               "CRITICAL", "MEMORY", context);
                 },
                 py::arg("self"), py::arg("operation"), py::arg("required_memory"), ctx));
    subclass(m, "ModelSaveError", "Error when model saving fails.",
             method(
                 "__init__",
                 [](py::object self, py::object model, py::object path, py::object error, py::object context) {
                     // For example, model "m", path "/x" and error "disk full" give "Failed to
                     // save model 'm' to /x: disk full".
                     base_init(self,
                               "Failed to save model '" + str_of(model) + "' to " + str_of(path) + ": " + str_of(error),
                               "HIGH", "MODEL", context);
                 },
                 py::arg("self"), py::arg("model_name"), py::arg("path"), py::arg("error"), ctx));
    subclass(m, "ModelLoadError", "Error when model loading fails.",
             method(
                 "__init__",
                 [](py::object self, py::object model, py::object path, py::object error, py::object context) {
                     base_init(self,
                               "Failed to load model '" + str_of(model) + "' from " + str_of(path) + ": " +
                                   str_of(error),
                               "HIGH", "MODEL", context);
                 },
                 py::arg("self"), py::arg("model_name"), py::arg("path"), py::arg("error"), ctx));

    // the four that take a plain message
    const char *plain[][4] = {{"TradingError", "Trading-specific errors.", "HIGH", "TRADING"},
                              {"ModelError", "Model-related errors.", "HIGH", "MODEL"},
                              {"ConfigurationError", "Configuration-related errors.", "MEDIUM", "CONFIGURATION"},
                              {"ValidationError", "Validation errors.", "MEDIUM", "VALIDATION"}};
    for (auto &p : plain) {
        // The names are copied into strings that the lambda owns, so the c_str() pointers passed
        // to base_init stay valid for as long as the method exists.
        std::string sev = p[2], cat = p[3];
        subclass(m, p[0], p[1],
                 method(
                     "__init__",
                     [sev, cat](py::object self, py::object message, py::object context) {
                         base_init(self, message, sev.c_str(), cat.c_str(), context);
                     },
                     py::arg("self"), py::arg("message"), ctx));
    }
}

}  // namespace fault_guard
