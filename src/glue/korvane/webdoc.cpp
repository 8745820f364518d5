// The answers of the service layer in the published API schema: the routes
// hand on the controllers' envelopes unchanged, with the controllers' own
// statuses, while the framework documents only 200 and its own 422 body.
#include "korvane/web.hpp"

namespace korvane::web {
namespace {

// JSON schemas of the three envelopes and of the framework's error body.
const char *const kSchemas = R"({
  "SuccessEnvelope": {"title": "SuccessEnvelope", "type": "object",
    "properties": {"success": {"const": true}, "message": {"type": "string"}, "data": {}},
    "required": ["success", "message", "data"]},
  "PaginatedEnvelope": {"title": "PaginatedEnvelope", "type": "object",
    "properties": {"success": {"const": true}, "message": {"type": "string"}, "data": {"type": "array"},
      "pagination": {"type": "object",
        "properties": {"total": {"type": "integer"}, "page": {"type": "integer"}, "per_page": {"type": "integer"},
          "total_pages": {"type": "integer"}, "has_next": {"type": "boolean"}, "has_prev": {"type": "boolean"}},
        "required": ["total", "page", "per_page", "total_pages", "has_next", "has_prev"]}},
    "required": ["success", "message", "data", "pagination"]},
  "ErrorEnvelope": {"title": "ErrorEnvelope", "type": "object",
    "properties": {"success": {"const": false}, "message": {"type": "string"},
      "error_code": {"anyOf": [{"type": "string"}, {"type": "null"}]}, "details": {}},
    "required": ["success", "message", "error_code"]},
  "HTTPError": {"title": "HTTPError", "type": "object", "properties": {"detail": {}}, "required": ["detail"]}
})";

// Builds {"$ref": "#/components/schemas/<name>"}; ref("ErrorEnvelope") points at the entry that
// openapi copies from kSchemas into the spec's components.
py::dict ref(const char *name) {
    py::dict r;
    r["$ref"] = std::string("#/components/schemas/") + name;
    return r;
}

py::dict any_of(std::initializer_list<py::object> schemas) {
    py::list options;
    for (const py::object &s : schemas) options.append(s);
    py::dict d;
    d["anyOf"] = options;
    return d;
}

py::dict answer(const char *description, py::dict schema) {
    py::dict media, content, out;
    media["schema"] = schema;
    content["application/json"] = media;
    out["description"] = description;
    out["content"] = content;
    return out;
}

// Each missing level (no content, no application/json entry, no schema) falls back to {}, so
// document treats an absent schema like the framework's empty "anything" schema.
py::dict schema_of(py::handle response) {
    py::object content = response.attr("get")("content", py::dict());
    py::object media = content.attr("get")("application/json", py::dict());
    return media.attr("get")("schema", py::dict());
}

// Rewrites one operation's responses in place: it adds 2XX and 4XX, and reworks 200 and 422 only
// when the framework listed them.
void document(py::dict responses) {
    py::object envelopes = any_of({ref("SuccessEnvelope"), ref("PaginatedEnvelope")});
    // A success the framework documents as "anything" is an envelope.
    if (responses.contains("200") && py::len(schema_of(responses["200"])) == 0)
        responses["200"] = answer("Successful Response", envelopes);
    responses["2XX"] = answer("Success (201 for a creation)", envelopes);
    // The framework's own 422 body stays one alternative, beside the controller's ErrorEnvelope.
    if (responses.contains("422")) {
        py::object framework = schema_of(responses["422"]);
        responses["422"] = answer("Validation Error", any_of({framework, ref("ErrorEnvelope")}));
    }
    responses["4XX"] = answer("Refused: the controller's envelope, or the framework's error body",
                              any_of({ref("ErrorEnvelope"), ref("HTTPError")}));
}

// Runs as app.openapi through the partial that document_answers installs, so the app instance is
// passed in explicitly.
py::object openapi(py::object app) {
    // Calls the class's openapi rather than app.openapi, which now names this function and would
    // call it again without end.
    py::dict spec = py::type::of(app).attr("openapi")(app);
    py::dict components = spec.attr("setdefault")("components", py::dict());
    py::dict schemas = components.attr("setdefault")("schemas", py::dict());
    // A spec that already holds ErrorEnvelope is returned as is, so a second call does not wrap
    // the 422 alternatives inside another anyOf.
    if (schemas.contains("ErrorEnvelope")) return spec;  // documented already
    for (auto kv : py::dict(imp("json").attr("loads")(kSchemas))) schemas[kv.first] = kv.second;
    for (auto path : py::dict(spec["paths"])) {
        for (auto op : py::reinterpret_borrow<py::dict>(path.second)) {
            // A path item also holds entries that are not operations, such as a "parameters" list;
            // only dict entries get their responses documented.
            if (PyDict_Check(op.second.ptr()))
                document(py::reinterpret_borrow<py::dict>(op.second).attr("setdefault")("responses", py::dict()));
        }
    }
    return spec;
}

}  // namespace

void document_answers(py::object app) {
    // The partial binds app as the first argument, and as an instance attribute it shadows the
    // class method for every later app.openapi() call.
    app.attr("openapi") = imp("functools").attr("partial")(py::cpp_function(&openapi), app);
}

}  // namespace korvane::web
