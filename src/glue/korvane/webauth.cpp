// Routes that authenticate their caller inside the endpoint (one trip through
// the thread pool for the credential check and the work) still refuse a bad
// credential before they answer anything about the request itself.
#include "korvane/web.hpp"

#include "korvane/pydef.hpp"

namespace korvane::web {

void mark_bearer(py::object endpoint, py::object bearer, py::object authenticate) {
    endpoint.attr("_bearer_check") = py::make_tuple(std::move(bearer), std::move(authenticate));
}

py::object bearer_first(const char *name, py::object answer, const char *doc, py::object module_name) {
    py::dict g;
    g["_answer"] = std::move(answer);
    g["_run"] = imp("starlette.concurrency").attr("run_in_threadpool");
    g["_HTTPException"] = imp("starlette.exceptions").attr("HTTPException");
    g["_refusal"] = imp("fastapi.exception_handlers").attr("http_exception_handler");
    // The framework validates parameters and the body before it calls the
    // endpoint: the caller of a marked route is checked here first, as the
    // endpoint would have.
    std::string src = std::string("async def ") + name + "(request, exc):\n"
                      "    check = getattr(request.scope.get('endpoint'), '_bearer_check', None)\n"
                      "    if check is not None:\n"
                      "        try:\n"
                      "            await _run(check[1], await check[0](request))\n"
                      "        except _HTTPException as refused:\n"
                      "            return await _refusal(request, refused)\n"
                      "    return _answer(request, exc)\n";
    py::object f = exec_def(src, name, g, std::move(module_name));
    if (doc != nullptr) f.attr("__doc__") = doc;
    return f;
}

}  // namespace korvane::web
