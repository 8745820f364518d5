// Field-map validation, trimming, and the mapping of validation and database
// failures to answers.
#include "core.hpp"

namespace core {

namespace {

using korvane::Kind;
using korvane::require;

std::string joined(py::handle names) { return py::str(py::str(", ").attr("join")(names)); }

// Builds one message from both lists and hands it, with a details map holding only the non-empty
// lists, to the controller's validation_error_response, which chooses the answer's form.
py::object handle_validation_error(py::object self, py::object missing, py::object invalid) {
    require(missing, Kind::List, "missing_fields");
    // The trailing true lets invalid_fields be None, which is why has_invalid tests for None
    // before taking a length.
    require(invalid, Kind::List, "invalid_fields", true);
    bool has_missing = py::len(missing) > 0;
    bool has_invalid = !invalid.is_none() && py::len(invalid) > 0;
    // Each non-empty list adds its own ": " section. For example, missing ['name'] and invalid
    // ['age (expected int, got str)'] give "Validation failed: Missing required fields: name:
    // Invalid field types: age (expected int, got str)". With both lists empty, the text stays
    // "Validation failed" and details is empty.
    std::string message = "Validation failed";
    py::dict details;
    if (has_missing) {
        // joined uses Python's str.join, so each entry must already be a str; ['a', 'b'] becomes
        // "a, b".
        message += ": Missing required fields: " + joined(missing);
        details["missing_fields"] = missing;
    }
    if (has_invalid) {
        message += ": Invalid field types: " + joined(invalid);
        details["invalid_fields"] = invalid;
    }
    return self.attr("validation_error_response")(message, details);
}

py::object handle_database_error(py::object self, py::object error, py::object operation) {
    if (!PyExceptionInstance_Check(error.ptr())) korvane::raise_arg_type("error", "Exception", error);
    korvane::svc::want_str(operation, "operation");
    // The failure is logged through the controller's log_error before an answer is chosen, so each
    // of the three outcomes below is logged.
    self.attr("log_error")(error, operation);
    // Lower-casing makes the matching case-insensitive. Duplicate key is tested first, so a
    // message naming both a duplicate key and a foreign key answers 409.
    std::string text = py::str(py::str(error).attr("lower")());
    if (text.find("duplicate key") != std::string::npos)
        return korvane::svc::error(self, "Resource already exists", 409, "DUPLICATE_RESOURCE");
    if (text.find("foreign key") != std::string::npos)
        return korvane::svc::error(self, "Referenced resource not found", 400, "INVALID_REFERENCE");
    // Any other text, including failures unrelated to constraints, falls through to the generic
    // internal answer.
    return korvane::svc::internal(self, "Database operation failed");
}

}  // namespace

// Each helper goes into ns through svc::define. params is the Python signature callers see; call
// is the argument list forwarded to impl, so the three checks drop self while the two handlers
// receive it.
void add_fields(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = korvane::svc::define(name, fn, params, call, std::move(impl), doc);
    };
    def("validate_required_fields", "self, data, required_fields", "data, required_fields",
        py::cpp_function([](py::object data, py::object required) {
            require(data, Kind::Dict, "data");
            require(required, Kind::List, "required_fields");
            return korvane::svc::missing_fields(data, required);
        }),
        "Names of required_fields, in order, that data lacks or holds as None (empty text is present).");
    def("validate_field_types", "self, data, field_types", "data, field_types",
        py::cpp_function([](py::object data, py::object types) {
            require(data, Kind::Dict, "data");
            require(types, Kind::Dict, "field_types");
            return korvane::svc::wrong_types(data, types);
        }),
        "'<field> (expected <type>, got <type>)' for each field of field_types, in its order, that data\n"
        "holds with a value of another type (a subtype passes, bool passes for int).  Absent fields and\n"
        "None values pass: optional fields a client leaves out arrive as None.");
    def("sanitize_input", "self, data", "data", py::cpp_function([](py::object data) {
            require(data, Kind::Dict, "data");
            return korvane::svc::stripped(data);
        }),
        "A new map in the same key order with every text value stripped of surrounding white space\n"
        "(texts inside lists and maps are left as they are).");
    def("handle_validation_error", "self, missing_fields, invalid_fields=None", "self, missing_fields, invalid_fields",
        py::cpp_function(&handle_validation_error),
        "422 VALIDATION_ERROR answer listing the missing fields and the wrongly typed ones.");
    def("handle_database_error", "self, error, operation='database operation'", "self, error, operation",
        py::cpp_function(&handle_database_error),
        "Log a database failure and answer 409 DUPLICATE_RESOURCE (duplicate key), 400\n"
        "INVALID_REFERENCE (foreign key) or 500 'Database operation failed'.");
}

}  // namespace core
