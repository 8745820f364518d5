// The parameter declarations of the route tables; path and query values carry
// check_storable.
#include "korvane/routes.hpp"

namespace korvane::web {

// Returns the `security` object of the module that defines base's class, so each resource uses its
// own base module's bearer scheme.
py::object bearer_of(py::handle base) {
    return imp(py::str(base.attr("__module__")).cast<std::string>().c_str()).attr("security");
}

// The ellipsis default makes the path value required.
py::object path_param(const char *description) {
    return checked(fastapi("Path")(py::ellipsis(), py::arg("description") = description));
}

py::object query_param(py::object default_, const char *description, py::object ge, py::object le) {
    py::dict kw;
    kw["description"] = description;
    // A null ge or le is left out, so the header's defaults give a query with no bounds.
    if (ge) kw["ge"] = ge;
    if (le) kw["le"] = le;
    return checked(fastapi("Query")(default_, **kw));
}

py::object body_param(const char *description, bool embed) {
    py::dict kw;
    if (description != nullptr) kw["description"] = description;
    // embed puts the value under its own key in the JSON body instead of taking the whole body.
    if (embed) kw["embed"] = true;
    return fastapi("Body")(py::ellipsis(), **kw);
}

Arg path_arg(const char *name, const char *description) {
    return Arg{name, In::Text, builtin("str"), path_param(description)};
}

Arg int_arg(const char *name, long default_, long le, const char *description, bool by_keyword) {
    // A non-positive le passes a null object, which drops the upper bound: le 50 allows 1 to 50,
    // and le 0 allows any value from 1.
    py::object upper = le > 0 ? py::object(py::int_(le)) : py::object();
    return Arg{name, In::Query, builtin("int"), query_param(py::int_(default_), description, py::int_(1), upper),
               nullptr, by_keyword};
}

Arg filter_arg(const char *name, const char *description) {
    // Defaults to None and reaches the controller by keyword.
    return Arg{name, In::OptQuery, optional(builtin("str")), query_param(py::none(), description), nullptr, true};
}

Arg user_arg(py::handle base, In in) {
    return Arg{"current_user", in, fastapi_security("HTTPAuthorizationCredentials"), fastapi("Depends")(bearer_of(base))};
}

Arg credentials_arg(py::handle optional_security) {
    return Arg{"credentials", In::Credentials, optional(fastapi_security("HTTPAuthorizationCredentials")),
               fastapi("Depends")(optional_security)};
}

}  // namespace korvane::web
