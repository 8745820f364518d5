// FastAPI endpoints written in C++: real `async def` handlers (FastAPI and
// OpenAPI read their signatures) whose synchronous body runs in Starlette's
// thread pool, so a slow database call never holds up the event loop; HTTP
// errors; pydantic request models; and the identity tests of the routers.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>
#include <vector>

namespace korvane::web {

// async def <name>(<params>):
//     return await run_in_threadpool(_impl, <every parameter in order>)
// or, with in_threadpool false (bodies that never block):
//     return _impl(<every parameter in order>)
// Annotations and defaults are the objects given in `params` (Query(...),
// Depends(...), a pydantic model ...), bound to the function as they are.
py::object async_def(const char *name, const std::vector<Param> &params, py::object impl, const char *doc,
                     py::object module_name, py::object return_annotation = {}, bool in_threadpool = true);

// fastapi.<name>, fastapi.security.<name>, typing.<name>.
py::object fastapi(const char *name);
py::object fastapi_security(const char *name);
py::object typing(const char *name);
// typing.Dict[str, typing.Any] and typing.Optional[t].
py::object str_any_map();
py::object optional(py::object t);

// Raise fastapi.HTTPException(status_code, detail, headers).
[[noreturn]] void raise_http(int status, py::object detail, py::object headers = py::none());
[[noreturn]] void raise_http(int status, const std::string &detail, py::object headers = py::none());
// {"WWW-Authenticate": "Bearer"}
py::dict bearer_challenge();
// True when the pending error is a fastapi/starlette HTTPException.
bool is_http_error(py::error_already_set &e);

// The development token that KORVANE_AI_DEV_TOKEN holds, as bytes; None when it
// is unset or empty (read without a Python call).  A bearer credential is
// visible ASCII without blanks: a token with any other byte could never be
// presented, and is a ValueError naming the setting (not its value).
py::object dev_token();

// Request values the database can hold: text without NUL characters or lone
// surrogates and finite numbers, through every map (keys included) and list.
// Anything else is a ValueError naming what and where, which the web
// framework's validation turns into its 422 answer before the endpoint runs.
void check_storable(py::handle value);
// A parameter declaration (fastapi.Path(...), Query(...), Body(...)) given as
// a default, with check_storable among its validators.
py::object checked(py::object declaration);
// Annotated[str, BeforeValidator(check_storable)]: a text parameter declared
// by its type alone.
py::object text();
// Annotated[annotation, BeforeValidator(check_storable)].
py::object storable(py::object annotation);
// Installs on `app` a handler for the framework's request validation errors
// that answers as the framework does (422, {"detail": [...]}), with lone
// surrogates in the echoed input written as \udXXX so the answer can be sent.
void answer_validation_errors(py::object app, py::object module_name);
// Where a marked route judges its caller, and so which refusals of a request
// wait for that judgement.
enum class CheckedBy {
    Endpoint,      // in the endpoint: every validation answer waits
    Dependencies,  // in dependencies, which the framework runs once the body is
                   // read: only the answer to a body it could not read waits
};
// Marks `endpoint` as a route that checks its caller: `bearer` reads the
// credentials of a request (the framework's 401 when none are sent) and
// `authenticate` judges them.  With `needed_by`, only a request whose query
// value of that name is not empty needs a credential.
void mark_bearer(py::object endpoint, py::object bearer, py::object authenticate,
                 CheckedBy by = CheckedBy::Endpoint, const char *needed_by = nullptr);
// async def <name>(request, exc): the framework's error handler that answers
// answer(request, exc) (awaited when it is a coroutine function), once the
// caller of a marked route, when the route has not judged it yet, has been let
// in; a refusal of the caller (401, 503) is answered instead.
py::object bearer_first(const char *name, py::object answer, const char *doc, py::object module_name);
// Installs on `app` the framework's answer to HTTP errors, through bearer_first:
// a body the framework could not read (its 400) on a marked route is answered
// only once the caller is let in.
void answer_http_errors(py::object app, py::object module_name);
// Makes the published schema of `app` say what its routes answer: the
// controllers' envelopes (SuccessEnvelope, PaginatedEnvelope, ErrorEnvelope)
// with their own statuses, 201 for a creation and 4xx refusals, besides the
// framework's own error bodies.
void document_answers(py::object app);

// One field of a request model: (annotation, pydantic.Field(...)).
struct Field {
    const char *name;
    py::object annotation;
    py::object info;
};
// pydantic.create_model(name, __module__=<module m>, <fields in order>), stored on m.
// Every field is checked with check_storable, and a float field refuses NaN and
// infinities also when they come as text.
py::object request_model(py::module_ m, const char *name, const std::vector<Field> &fields);
// pydantic.Field(...) helpers: required, with a default, with a fresh {} / [] per instance.
py::object required(const char *description, py::dict constraints = py::dict());
py::object with_default(py::object value, const char *description, py::dict constraints = py::dict());
py::object with_factory(const char *factory, const char *description);

// Identity tests on an AuthenticatedUser map: its "role" is exactly "admin";
// two ids name the same UUID (text in any accepted spelling or uuid.UUID).
bool is_admin(py::handle user);
bool same_id(py::handle a, py::handle b);

}  // namespace korvane::web
