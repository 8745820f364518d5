// The lifecycle routes shared by the session resources, their texts made from
// the resource's noun.
#include "korvane/routes.hpp"

#include <deque>

namespace korvane::web {
namespace {

// Routes keep plain C strings: the texts made here live as long as the process.
const char *keep(std::string text) {
    // A deque never moves its elements on emplace_back, so every earlier c_str() stays valid. The
    // container is never destroyed, so the pointers also outlive static destruction.
    static auto *texts = new std::deque<std::string>();
    return texts->emplace_back(std::move(text)).c_str();
}

// `pattern` with every "{n}" replaced by `noun` and every "{N}" by `title`.
const char *fill(const char *pattern, const std::string &noun, const std::string &title) {
    std::string out;
    for (const char *p = pattern; *p != '\0'; ++p) {
        // Only the exact forms "{n}" and "{N}" are replaced. Other braces, such as "{session_id}"
        // or "{model_id}", are copied as they are, so path parameters survive. The && chain stops
        // before reading past a terminating '\0'.
        if (p[0] == '{' && (p[1] == 'n' || p[1] == 'N') && p[2] == '}') {
            out += p[1] == 'n' ? noun : title;
            // This steps over "n}", and the loop's ++p then moves past the closing brace.
            p += 2;
        } else {
            out += *p;
        }
    }
    // With noun "x" and title "X", "/{n}/{session_id}/start" becomes "/x/{session_id}/start" and
    // "{N}SessionCreateRequest" becomes "XSessionCreateRequest".
    return keep(std::move(out));
}

}  // namespace

std::vector<Route> session_routes(py::module_ m, py::handle base, const char *noun, const char *title,
                                  Route own_update, std::vector<Route> more) {
    // The lambdas capture these strings by reference, which is enough because fill copies each
    // result into the kept deque.
    const std::string n = noun, t = title;
    auto f = [&](const char *pattern) { return fill(pattern, n, t); };
    // These are lambdas so each route gets its own freshly built Arg.
    auto id = [&] { return path_arg("session_id", f("{N} session ID")); };
    auto user = [&] { return user_arg(base); };
    Arg create{f("{n}_data"), In::Body, m.attr(f("{N}SessionCreateRequest")), body_param()};
    Arg config{"config_data", In::BodyField, m.attr(f("{N}ConfigUpdateRequest")), body_param(), "config"};
    Arg error_message{"error_message", In::Embedded, builtin("str"), checked(body_param("Error message", true))};
    // The literal paths "/{n}/active", "/{n}/completed" and "/{n}/model/..." come before
    // "/{n}/{session_id}", so a matcher that tests routes in list order does not read "active" as
    // a session id. State changes carry Guard::Owner, and own_update sits between the config route
    // and the progress route.
    std::vector<Route> out{
        {"POST", f("/{n}"), f("create_{n}_session"), f("Create a new {n} session"),
         f("Create a new {n} session for an ML model"), f("Create a new {n} session"), {create, user()}},
        {"GET", f("/{n}"), f("get_{n}_sessions"), f("Get list of {n} sessions"),
         f("Retrieve a list of {n} sessions with optional filtering and pagination"),
         f("Get list of {n} sessions with filtering and pagination"),
         {int_arg("page", 1, 0, "Page number"), int_arg("per_page", 20, 100, "Items per page"),
          filter_arg("model_id", "Filter by model ID"), filter_arg("status", "Filter by status"),
          filter_arg("user_id", "Filter by user ID")}},
        {"GET", f("/{n}/active"), f("get_active_{n}_sessions"), f("Get active {n} sessions"),
         f("Retrieve all active {n} sessions"), f("Get all active {n} sessions"), {}},
        {"GET", f("/{n}/completed"), f("get_completed_{n}_sessions"), f("Get completed {n} sessions"),
         f("Retrieve all completed {n} sessions"), f("Get all completed {n} sessions"), {}},
        {"GET", f("/{n}/model/{model_id}"), f("get_{n}_sessions_by_model"), f("Get {n} sessions by model"),
         f("Retrieve {n} sessions for a specific model"), f("Get {n} sessions for a specific model"),
         {path_arg("model_id", "Model ID to filter by")}},
        {"GET", f("/{n}/{session_id}"), f("get_{n}_session"), f("Get {n} session by ID"),
         f("Retrieve a specific {n} session by its ID"), f("Get {n} session by ID"), {id()}},
        {"POST", f("/{n}/{session_id}/start"), f("start_{n}"), f("Start {n} session"), f("Start a {n} session"),
         f("Start a {n} session"), {id(), user()}, Guard::Owner},
        {"POST", f("/{n}/{session_id}/complete"), f("complete_{n}"), f("Complete {n} session"),
         f("Mark a {n} session as completed"), f("Mark {n} session as completed"), {id(), user()}, Guard::Owner},
        {"POST", f("/{n}/{session_id}/fail"), f("fail_{n}"), f("Fail {n} session"), f("Mark a {n} session as failed"),
         f("Mark {n} session as failed"), {id(), error_message, user()}, Guard::Owner},
        {"PATCH", f("/{n}/{session_id}/config"), f("update_{n}_config"), f("Update {n} configuration"),
         f("Update the configuration of a {n} session"), f("Update {n} configuration"), {id(), config, user()},
         Guard::Owner},
        std::move(own_update),
        {"GET", f("/{n}/{session_id}/progress"), f("get_{n}_progress"), f("Get {n} progress"),
         f("Retrieve progress information for a {n} session"), f("Get {n} progress information"), {id()}},
    };
    // Extra routes follow the shared ones, in the order given.
    for (Route &r : more) out.push_back(std::move(r));
    return out;
}

}  // namespace korvane::web
