#include "korvane/routes.hpp"

#include "korvane/checks.hpp"
#include "korvane/once.hpp"
#include "korvane/pydef.hpp"

namespace korvane::web {
namespace {

struct Resource {
    ResourceSpec spec;
    py::handle cls;     // the created router class
    py::handle record;  // the owner record class, imported at the first check
};

py::object owner_record(Resource &res) {
    if (!res.record) res.record = leak(imp(res.spec.owner.module).attr(res.spec.owner.cls));
    return py::reinterpret_borrow<py::object>(res.record);
}

void check_type(const Arg &a, py::handle v) {
    switch (a.in) {
        case In::Text:
        case In::Embedded: require(v, Kind::Str, a.name); break;
        case In::Query: require(v, Kind::Int, a.name); break;
        case In::OptQuery: require(v, Kind::Str, a.name, true); break;
        case In::User:
        case In::Viewer: require(v, Kind::Dict, a.name); break;
        default: break;
    }
}

[[noreturn]] void access_denied() { raise_http(403, "Access denied"); }

// Writes on an existing item: only its owner or an administrator.  An id that
// is no UUID names no item; the controller answers it.
void check_owner(Resource &res, py::handle id, py::handle user) {
    if (is_admin(user)) return;
    try {
        imp("uuid").attr("UUID")(id);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    py::object item = owner_record(res).attr("find")(id);
    if (item.is_none()) return;
    py::object owner = item.attr(res.spec.owner.owner_field);
    py::object acting = py::reinterpret_borrow<py::dict>(user).attr("get")("id");
    if (!same_id(owner, acting)) access_denied();
}

// A listing for one user: that user or an administrator.
void check_self(const Resource &res, const Route &r, py::list args) {
    py::object named, user, credentials;
    bool has_credentials = false;
    for (size_t i = 0; i < r.args.size(); ++i) {
        const Arg &a = r.args[i];
        if (std::string(a.name) == r.guard_arg) named = args[i + 1];
        if (a.in == In::User || a.in == In::Viewer) user = args[i + 1];
        if (a.in == In::Credentials) {
            credentials = args[i + 1];
            has_credentials = true;
        }
    }
    if (!named || named.is_none() || py::len(named) == 0) return;
    if (!user && has_credentials) {
        if (credentials.is_none()) raise_http(401, "Not authenticated", bearer_challenge());
        user = res.spec.base.attr("authenticate")(credentials);
    }
    if (!user || is_admin(user)) return;
    if (!same_id(named, py::reinterpret_borrow<py::dict>(user).attr("get")("id"))) access_denied();
}

// The identity of a User or Viewer argument: the framework hands over the
// bearer credentials, checked here, in the endpoint's own trip through the
// thread pool, before anything else.  Anything else (an identity map from a
// direct call) goes to the type check as it is.
py::object identity_of(const Resource &res, py::handle given) {
    py::handle creds = KORVANE_ONCE(fastapi_security("HTTPAuthorizationCredentials"));
    if (!py::isinstance(given, creds)) return py::reinterpret_borrow<py::object>(given);
    return res.spec.base.attr("authenticate")(given);
}

py::object call_endpoint(Resource &res, const Route &r, py::args given) {
    if (py::len(given) != r.args.size() + 1) throw py::type_error(std::string(r.name) + "() takes the route's arguments");
    py::list args(given);
    for (size_t i = 0; i < r.args.size(); ++i)
        if (r.args[i].in == In::User || r.args[i].in == In::Viewer) args[i + 1] = identity_of(res, args[i + 1]);
    for (size_t i = 0; i < r.args.size(); ++i) check_type(r.args[i], args[i + 1]);
    if (r.guard == Guard::Owner) {
        py::object id, user;
        for (size_t i = 0; i < r.args.size(); ++i) {
            if (r.args[i].in == In::Text && !id) id = args[i + 1];
            if (r.args[i].in == In::User) user = args[i + 1];
        }
        check_owner(res, id, user);
    } else if (r.guard == Guard::SelfOrAdmin) {
        check_self(res, r, args);
    }
    py::list pos;
    py::dict kw;
    py::object acting;
    for (size_t i = 0; i < r.args.size(); ++i) {
        const Arg &a = r.args[i];
        py::object v = args[i + 1];
        switch (a.in) {
            case In::Credentials:
            case In::Viewer: continue;
            case In::User: acting = py::str(v[py::str("id")]); continue;
            case In::Body: v = v.attr("model_dump")(); break;
            case In::BodyPartial: v = v.attr("model_dump")(py::arg("exclude_unset") = true); break;
            case In::BodyField: v = v.attr(a.field); break;
            default: break;
        }
        if (a.by_keyword) kw[a.name] = v;
        else pos.append(v);
    }
    if (acting) pos.append(acting);
    return args[0].attr("controller").attr(r.name)(*pos, **kw);
}

// A route that judges its caller marks its endpoint, so that the framework's
// refusals of the request wait for that judgement.  A route that reads the
// credentials only for its guard on a query value needs them only when that
// value is given.
void mark_route(py::object endpoint, const ResourceSpec &spec, const Route &r) {
    bool judges = false, for_guard = false;
    const char *needed_by = nullptr;
    for (const Arg &a : r.args) {
        if (a.in == In::User || a.in == In::Viewer) judges = true;
        if (a.in == In::Credentials && r.guard == Guard::SelfOrAdmin) for_guard = true;
        if (a.in == In::OptQuery && r.guard_arg != nullptr && std::string(a.name) == r.guard_arg) needed_by = a.name;
    }
    if (!judges && !for_guard) return;
    mark_bearer(endpoint, bearer_of(spec.base), spec.base.attr("authenticate"), CheckedBy::Endpoint,
                judges ? nullptr : needed_by);
}

void init_router(Resource &res, py::object self) {
    super_attr(res.cls, self, "__init__")();
    self.attr("controller") = res.spec.controller();
    py::object router = self.attr("router");
    for (const Route &r : res.spec.routes) {
        py::list methods;
        methods.append(r.verb);
        router.attr("add_api_route")(r.path, self.attr(r.name), py::arg("methods") = methods,
                                     py::arg("summary") = r.summary, py::arg("description") = r.description);
    }
}

}  // namespace

py::object resource_router(py::module_ m, ResourceSpec spec) {
    auto *res = new Resource{std::move(spec), {}, {}};  // lives as long as the class: never freed
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = res->spec.doc;
    ns["__init__"] = python_def("__init__", "self", "self",
                                py::cpp_function([res](py::object self) { init_router(*res, self); }), py::dict(),
                                nullptr, mod);
    for (const Route &r : res->spec.routes) {
        std::vector<Param> params{pos("self")};
        for (const Arg &a : r.args) params.push_back(pos(a.name, a.annotation, a.declaration));
        const Route *rp = &r;
        py::object impl = py::cpp_function([res, rp](py::args a) { return call_endpoint(*res, *rp, a); });
        py::object endpoint = async_def(r.name, params, impl, r.doc, mod);
        mark_route(endpoint, res->spec, r);
        ns[r.name] = endpoint;
    }
    py::object cls = new_class(m, res->spec.class_name, py::make_tuple(res->spec.base), ns);
    res->cls = leak(cls);
    return cls;
}

}  // namespace korvane::web
