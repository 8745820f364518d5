// Resource routers as tables: each route names its verb, path, texts and
// parameters; the endpoint is an `async def` method of the router class whose
// body (in the thread pool) checks the argument types, applies the owner rule
// of the route and calls the controller operation of the same name.
#pragma once

#include "korvane/web.hpp"

#include <string>
#include <vector>

namespace korvane::web {

enum class In {
    Text,         // text (a path value, or a required query value), positional
    Query,        // integer query value
    OptQuery,     // text or None query value
    Body,         // request model, handed on as its full plain mapping
    BodyPartial,  // request model, only the fields the client sent
    BodyField,    // request model, only one field's value
    Embedded,     // one text member of the JSON body
    User,         // the AuthenticatedUser; its id text goes last
    Viewer,       // the AuthenticatedUser, for the route's guard only
    Credentials,  // optional bearer credentials, checked only when a guard needs them
};

struct Arg {
    const char *name;
    In in;
    py::object annotation;
    py::object declaration;      // the FastAPI default: Path(...), Query(...), Body(...), Depends(...)
    const char *field = nullptr;  // BodyField: the field handed on
    bool by_keyword = false;      // passed to the controller by name
};

enum class Guard {
    None,
    Owner,       // writes on an existing item: its owner or an administrator
    SelfOrAdmin, // a listing for one user: that user or an administrator
};

struct Route {
    const char *verb, *path, *name, *summary, *description, *doc;
    std::vector<Arg> args;
    Guard guard = Guard::None;
    const char *guard_arg = nullptr;  // SelfOrAdmin: the argument naming the user
};

// Where the owner of a route's item is found: record class `cls` of module
// `module` (imported at the first check), looked up by the route's first text
// value; its field `owner_field` holds the owner's id.
struct Ownership {
    const char *module;
    const char *cls;
    const char *owner_field;
};

struct ResourceSpec {
    const char *class_name, *doc;
    py::object base;        // BaseRouter
    py::object controller;  // the controller class
    Ownership owner;
    std::vector<Route> routes;
};

// The router class: a constructor without arguments (base first, then a new
// controller, then every route in table order) and one endpoint per route.
py::object resource_router(py::module_ m, ResourceSpec spec);

// Declarations used by the tables; path and query values carry check_storable.
py::object path_param(const char *description);
py::object query_param(py::object default_, const char *description, py::object ge = {}, py::object le = {});
py::object body_param(const char *description = nullptr, bool embed = false);
Arg path_arg(const char *name, const char *description);
// An integer query value of at least 1 (and at most `le` when given).
Arg int_arg(const char *name, long default_, long le, const char *description, bool by_keyword = true);
Arg filter_arg(const char *name, const char *description);
// The caller's identity: the route takes the bearer credentials (the base
// module's `security`) and the endpoint authenticates them with
// base.authenticate before anything else.
Arg user_arg(py::handle base, In in = In::User);
py::object bearer_of(py::handle base);
// Bearer credentials when sent (optional_security of endpoint_core), else None.
Arg credentials_arg(py::handle optional_security);

// The routes every session resource (training, backtest) has under /<noun>, in
// this order: create, list, active, completed, by model, one session, start,
// complete, fail, the configuration update, then `own_update` (the resource's
// second settings update), progress, and `more`.  `noun` is the lower-case
// word of the paths and names ("training"), `title` its capitalised form, which
// also names the request models <title>SessionCreateRequest and
// <title>ConfigUpdateRequest that must already be on `m`.
std::vector<Route> session_routes(py::module_ m, py::handle base, const char *noun, const char *title,
                                  Route own_update, std::vector<Route> more = {});

}  // namespace korvane::web
