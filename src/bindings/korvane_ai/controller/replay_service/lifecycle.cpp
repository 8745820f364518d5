// Creating, reading and listing backtest sessions, and their start, completion and failure.
#include "replay.hpp"

namespace replay {

namespace {

namespace svc = korvane::svc;
namespace ses = korvane::sessions;

// Checks the argument types, then hands the fields to ses::create. Four names are required, and
// five text fields plus two dict fields have set types.
py::object create(py::object self, py::object data, py::object user_id) {
    svc::want_dict(data, "backtest_data");
    svc::want_str(user_id, "user_id");
    py::object str = korvane::builtin("str"), dict = korvane::builtin("dict");
    py::dict types;
    // The five text fields share one str builtin object.
    for (const char *f : {"model_id", "name", "status", "start_date", "end_date"}) types[f] = str;
    types["config"] = dict;
    types["strategy_config"] = dict;
    // status is in the types map but not in the required names.
    return ses::create(kind, self, data, user_id, svc::names({"model_id", "name", "start_date", "end_date"}), types,
                       true,
                       {"backtest_session_creation", "Failed to create backtest session",
                        "Backtest session created successfully"},
                       "backtest_session_creation");
}

// The three state changes. Each names the record method, the suffix added to the log text and the
// log context. Only kStart sets the first flag.
const ses::Change kStart{true, "start_backtest", " started", "backtest_start"};
const ses::Change kComplete{false, "complete_backtest", " completed", "backtest_complete"};
const ses::Change kFail{false, "fail_backtest", " marked as failed", "backtest_fail"};

}  // namespace

// Each `def` uses its parameter string for both signature and call; only get_backtest_sessions
// needs separate strings for its defaults.
void add_lifecycle(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("create_backtest_session", "self, backtest_data, user_id", py::cpp_function(&create),
        "Create a new backtest session");
    def("get_backtest_session", "self, session_id", py::cpp_function([](py::object self, py::object id) {
            return ses::get_one(kind, self, id, {"get_backtest_session", "Failed to retrieve backtest session",
                                                 "Backtest session retrieved successfully"});
        }),
        "Get backtest session by ID");
    // The defaults (page 1, 20 per page, no filters) live in the Python signature; list_page
    // receives every value as passed.
    ns["get_backtest_sessions"] = svc::define(
        name, "get_backtest_sessions", "self, page=1, per_page=20, model_id=None, status=None, user_id=None",
        "self, page, per_page, model_id, status, user_id",
        py::cpp_function([](py::object self, py::object page, py::object per_page, py::object model_id,
                            py::object status, py::object user_id) {
            return ses::list_page(kind, self, page, per_page, model_id, status, user_id,
                                  {"get_backtest_sessions", "Failed to retrieve backtest sessions",
                                   "Backtest sessions retrieved successfully"});
        }),
        "Get list of backtest sessions with filtering and pagination");
    def("start_backtest", "self, session_id, user_id", py::cpp_function([](py::object self, py::object id, py::object user) {
            // Start and complete pass an empty object where fail passes its error text.
            return ses::change_state(kind, self, id, user, {}, kStart,
                                     {"start_backtest", "Failed to start backtest", "Backtest session started successfully"});
        }),
        "Start a backtest session");
    def("complete_backtest", "self, session_id, user_id",
        py::cpp_function([](py::object self, py::object id, py::object user) {
            return ses::change_state(kind, self, id, user, {}, kComplete,
                                     {"complete_backtest", "Failed to complete backtest",
                                      "Backtest session completed successfully"});
        }),
        "Mark backtest session as completed");
    def("fail_backtest", "self, session_id, error_message, user_id",
        py::cpp_function([](py::object self, py::object id, py::object error_message, py::object user) {
            // Only fail checks its session id and text here; start and complete hand their
            // arguments to change_state as given.
            svc::want_str(id, "session_id");
            svc::want_str(error_message, "error_message");
            // The record keeps the error text with the failed session.
            return ses::change_state(kind, self, id, user, error_message, kFail,
                                     {"fail_backtest", "Failed to mark backtest as failed",
                                      "Backtest session marked as failed"});
        }),
        "Mark backtest session as failed");
}

}  // namespace replay
