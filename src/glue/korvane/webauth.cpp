// Routes that authenticate their caller inside the endpoint (one trip through
// the thread pool for the credential check and the work), or in dependencies
// that the framework runs only once it has read the body, still refuse a bad
// credential before they answer anything about the request itself.
#include "korvane/web.hpp"

#include "korvane/once.hpp"
#include "korvane/pydef.hpp"

#include <cstdlib>
#include <cstring>

namespace korvane::web {

py::object dev_token() {
    // os.environ writes through to the process environment.
    const char *raw = std::getenv("KORVANE_AI_DEV_TOKEN");
    if (raw == nullptr || *raw == '\0') return py::none();
    for (const char *c = raw; *c; ++c) {
        if (*c < '!' || *c > '~')
            throw py::value_error("KORVANE_AI_DEV_TOKEN must be visible ASCII characters without blanks "
                                  "(what a bearer credential can carry)");
    }
    return py::bytes(raw, std::strlen(raw));
}

namespace {

// FastAPI reads the body before it runs any dependency and raises these from
// the reading error: its validation answer for text that is no JSON, and its
// 400 for a body it could not read at all (bytes that are not UTF-8, say).
bool unread_body(py::handle exc, bool validation) {
    py::object cause = exc.attr("__cause__");
    if (cause.is_none()) return false;
    if (validation) return py::isinstance(cause, KORVANE_ONCE(imp("json").attr("JSONDecodeError")));
    if (!py::isinstance(exc, KORVANE_ONCE(imp("starlette.exceptions").attr("HTTPException")))) return false;
    py::object status = exc.attr("status_code"), detail = exc.attr("detail");
    return status.equal(py::int_(400)) && detail.equal(py::str("There was an error parsing the body"));
}

// Whether `exc` would answer a request to a marked route before the route has
// judged its caller.  Any other HTTP error comes from the caller's check, the
// route's dependencies or its endpoint, all after the credential.
bool judge_first(py::tuple check, py::object request, py::object exc) {
    bool validation = py::isinstance(exc, KORVANE_ONCE(imp("fastapi.exceptions").attr("RequestValidationError")));
    bool unread = unread_body(exc, validation);
    bool by_dependencies = py::bool_(check[2]);
    if (!unread && (!validation || by_dependencies)) return false;
    py::object needed_by = check[3];
    if (needed_by.is_none()) return true;
    py::object given = request.attr("query_params").attr("get")(needed_by);
    return !given.is_none() && py::len(given) > 0;
}

}  // namespace

void mark_bearer(py::object endpoint, py::object bearer, py::object authenticate, CheckedBy by, const char *needed_by) {
    endpoint.attr("_bearer_check") =
        py::make_tuple(std::move(bearer), std::move(authenticate), py::bool_(by == CheckedBy::Dependencies),
                       needed_by != nullptr ? py::object(py::str(needed_by)) : py::object(py::none()));
}

py::object bearer_first(const char *name, py::object answer, const char *doc, py::object module_name) {
    bool awaited = py::bool_(imp("inspect").attr("iscoroutinefunction")(answer));
    py::dict g;
    g["_answer"] = std::move(answer);
    g["_judge_first"] = py::cpp_function(&judge_first);
    g["_run"] = imp("starlette.concurrency").attr("run_in_threadpool");
    g["_HTTPException"] = imp("starlette.exceptions").attr("HTTPException");
    g["_refusal"] = imp("fastapi.exception_handlers").attr("http_exception_handler");
    // The caller of a marked route is checked here first, as the route would
    // have, when the framework refuses the request before that check.
    std::string src = std::string("async def ") + name + "(request, exc):\n"
                      "    check = getattr(request.scope.get('endpoint'), '_bearer_check', None)\n"
                      "    if check is not None and _judge_first(check, request, exc):\n"
                      "        try:\n"
                      "            await _run(check[1], await check[0](request))\n"
                      "        except _HTTPException as refused:\n"
                      "            return await _refusal(request, refused)\n"
                      "    return " + (awaited ? "await " : "") + "_answer(request, exc)\n";
    py::object f = exec_def(src, name, g, std::move(module_name));
    if (doc != nullptr) f.attr("__doc__") = doc;
    return f;
}

void answer_http_errors(py::object app, py::object module_name) {
    py::object handler = bearer_first("http_error_answer", imp("fastapi.exception_handlers").attr("http_exception_handler"),
                                      "The framework's answer to an HTTP error, once the caller of a marked route "
                                      "is let in when its body could not be read.",
                                      std::move(module_name));
    app.attr("add_exception_handler")(imp("starlette.exceptions").attr("HTTPException"), handler);
}

}  // namespace korvane::web
