/*
 * Builds FastAPI-facing pieces from C++: endpoint functions with real signatures generated as
 * Python source, fastapi and typing shortcuts, HTTPException raising, pydantic request models and
 * fields, and checks on user maps and ids.
 */
#include "korvane/web.hpp"

#include "korvane/pydef.hpp"

namespace korvane::web {

py::object async_def(const char *name, const std::vector<Param> &params, py::object impl, const char *doc,
                     py::object module_name, py::object return_annotation, bool in_threadpool) {
    // Annotations, defaults and the implementation go into the generated code's globals under
    // names such as _a0 and _d0. The source text only refers to those names, so no object needs a
    // source form.
    py::dict g;
    g["_impl"] = impl;
    g["_run"] = imp("starlette.concurrency").attr("run_in_threadpool");
    std::string sig, call;
    bool keyword_only = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        std::string idx = std::to_string(i);
        if (!sig.empty()) sig += ", ";
        // The bare "*" is written once, before the first KEYWORD_ONLY parameter, and every later
        // parameter is then passed on as name=name.
        if (std::string(p.kind) == "KEYWORD_ONLY" && !keyword_only) {
            sig += "*, ";
            keyword_only = true;
        }
        sig += p.name;
        if (p.annotation) {
            g[("_a" + idx).c_str()] = p.annotation;
            sig += ": _a" + idx;
        }
        if (p.default_) {
            g[("_d" + idx).c_str()] = p.default_;
            sig += " = _d" + idx;
        }
        call += ", ";
        call += keyword_only ? p.name + "=" + p.name : p.name;
    }
    std::string ret;
    if (return_annotation) {
        g["_ret"] = return_annotation;
        ret = " -> _ret";
    }
    // call gains ", " before each parameter. For a and keyword-only b it is ", a, b=b", giving
    // "return await _run(_impl, a, b=b)" in the threadpool form and "return _impl(a, b=b)" once
    // the leading ", " is cut off.
    std::string body = in_threadpool ? "    return await _run(_impl" + call + ")\n"
                                     : "    return _impl(" + (call.empty() ? std::string() : call.substr(2)) + ")\n";
    std::string src = "async def " + std::string(name) + "(" + sig + ")" + ret + ":\n" + body;
    py::object f = exec_def(src, name, g, std::move(module_name));
    if (doc != nullptr) f.attr("__doc__") = doc;
    return f;
}

py::object fastapi(const char *name) { return imp("fastapi").attr(name); }
py::object fastapi_security(const char *name) { return imp("fastapi.security").attr(name); }
py::object typing(const char *name) { return imp("typing").attr(name); }

py::object str_any_map() {
    return typing("Dict")[py::make_tuple(builtin("str"), typing("Any"))];
}

py::object optional(py::object t) { return typing("Optional")[t]; }

void raise_http(int status, py::object detail, py::object headers) {
    py::object cls = fastapi("HTTPException");
    py::object exc = cls(py::arg("status_code") = status, py::arg("detail") = detail, py::arg("headers") = headers);
    // The exception object is set as the current Python error and error_already_set carries it up,
    // so callers see an HTTPException with the given status, detail and headers.
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_http(int status, const std::string &detail, py::object headers) {
    raise_http(status, py::str(detail), std::move(headers));
}

py::dict bearer_challenge() {
    py::dict h;
    h["WWW-Authenticate"] = "Bearer";
    return h;
}

bool is_http_error(py::error_already_set &e) {
    return e.matches(imp("starlette.exceptions").attr("HTTPException"));
}

py::object request_model(py::module_ m, const char *name, const std::vector<Field> &fields) {
    py::dict kw;
    kw["__module__"] = m.attr("__name__");
    py::dict config;
    // With allow_inf_nan false, float fields refuse NaN and infinity.
    config["allow_inf_nan"] = false;
    kw["__config__"] = imp("pydantic").attr("ConfigDict")(**config);
    for (const Field &f : fields) kw[f.name] = py::make_tuple(storable(f.annotation), f.info);
    py::object cls = imp("pydantic").attr("create_model")(name, **kw);
    m.attr(name) = cls;
    return cls;
}

py::object required(const char *description, py::dict constraints) {
    constraints["description"] = description;
    // The ellipsis as default marks the field as required; the constraints dict is changed in
    // place to carry the description.
    return imp("pydantic").attr("Field")(py::ellipsis(), **constraints);
}

py::object with_default(py::object value, const char *description, py::dict constraints) {
    constraints["description"] = description;
    return imp("pydantic").attr("Field")(value, **constraints);
}

py::object with_factory(const char *factory, const char *description) {
    return imp("pydantic").attr("Field")(py::arg("default_factory") = builtin(factory),
                                         py::arg("description") = description);
}

bool is_admin(py::handle user) {
    if (!PyDict_Check(user.ptr())) return false;
    // Only a dict whose "role" is a str equal to "admin" counts; any other user shape is not an
    // admin.
    PyObject *role = PyDict_GetItemString(user.ptr(), "role");  // borrowed
    return role != nullptr && PyUnicode_Check(role) && PyUnicode_CompareWithASCIIString(role, "admin") == 0;
}

static py::object as_uuid(py::handle v) {
    py::object uuid_cls = imp("uuid").attr("UUID");
    if (py::isinstance(v, uuid_cls)) return py::reinterpret_borrow<py::object>(v);
    if (!PyUnicode_Check(v.ptr())) return py::none();
    try {
        return uuid_cls(v);
    } catch (py::error_already_set &e) {
        // A malformed string raises ValueError and gives None; other errors from UUID propagate.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

bool same_id(py::handle a, py::handle b) {
    py::object ua = as_uuid(a), ub = as_uuid(b);
    // Values that do not parse never match, even two equal invalid strings; a UUID and its string
    // form, in either letter case, compare equal.
    if (ua.is_none() || ub.is_none()) return false;
    return ua.equal(ub);
}

}  // namespace korvane::web
