/*
 * Builds the BaseController class when the module is imported. It exposes fastapi's status and
 * JSONResponse, fills one namespace with __init__ and the envelope, logging and field helpers
 * added by the three core::add_* calls, then creates the class from that namespace with object as
 * its base. Each instance gets its logger in __init__.
 */
#include "core.hpp"

namespace {

py::handle g_base;

void init_impl(py::object self) {
    // One process-wide logger per controller class, named by the bare class name.
    self.attr("logger") = korvane::std_logger(py::str(py::type::of(self).attr("__name__")));
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Base of the service layer's controllers: JSON answers, field checks, logging and formats.";
    m.attr("status") = korvane::imp("fastapi").attr("status");
    m.attr("JSONResponse") = korvane::imp("fastapi.responses").attr("JSONResponse");
    py::object name = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] =
        "Base controller: every operation of a controller answers a JSONResponse carrying a\n"
        "SuccessEnvelope {success, message, data}, a PaginatedEnvelope (with pagination) or an\n"
        "ErrorEnvelope {success, message, error_code[, details]}.";
    ns["__init__"] = korvane::svc::define(name, "__init__", "self", "self", py::cpp_function(&init_impl), nullptr);
    core::add_envelopes(name, ns);
    core::add_logs(name, ns);
    core::add_fields(name, ns);
    // g_base holds the class handle returned by korvane::leak after the module function returns.
    g_base = korvane::leak(korvane::new_class(m, "BaseController", py::make_tuple(korvane::builtin("object")), ns));
}
