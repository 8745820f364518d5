// korvane_ai.router.replay_endpoints: BacktestRouter, the /backtest routes over
// BacktestController.  Writes on one session are its creator's or an
// administrator's.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace {

namespace web = korvane::web;
using web::Arg;
using web::Guard;
using web::In;

// Declares the three request bodies the routes accept. Each entry gives a field name, its type,
// and a required, default or factory spec built by the web glue.
void request_models(py::module_ m) {
    // opt_map lets the two configuration maps on create be sent as null. The update bodies use the
    // plain map, so there a mapping must be sent.
    py::object str = korvane::builtin("str"), map = web::str_any_map(), opt_map = web::optional(map);
    // Length bounds for the session name, passed along with its required spec: an empty name or
    // one of 256 characters fails validation.
    py::dict name_len;
    name_len["min_length"] = 1;
    name_len["max_length"] = 255;
    // Only model_id, name and the two dates must be sent. status falls back to pending, and both
    // configuration maps are built by calling dict, so each request gets its own empty map. The
    // dates are plain strings here.
    web::request_model(m, "BacktestSessionCreateRequest",
                       {{"model_id", str, web::required("ID of the model to backtest")},
                        {"name", str, web::required("Backtest session name", name_len)},
                        {"start_date", str, web::required("Start date for backtest (YYYY-MM-DD)")},
                        {"end_date", str, web::required("End date for backtest (YYYY-MM-DD)")},
                        {"status", str, web::with_default(py::str("pending"), "Initial backtest status")},
                        {"config", opt_map, web::with_factory("dict", "Backtest configuration")},
                        {"strategy_config", opt_map, web::with_factory("dict", "Trading strategy configuration")}});
    // Each update body carries exactly one required map field.
    web::request_model(m, "BacktestConfigUpdateRequest",
                       {{"config", map, web::required("Backtest configuration to update")}});
    web::request_model(m, "StrategyConfigUpdateRequest",
                       {{"strategy_config", map, web::required("Strategy configuration to update")}});
}

// Builds the backtest-specific routes. session_routes is handed one guarded write and a list of
// reads, each as method, path, handler name, three texts and its arguments.
std::vector<web::Route> routes(py::module_ m, py::handle base) {
    // A lambda rather than one Arg, so every route gets its own session_id argument.
    auto id = [] { return web::path_arg("session_id", "Backtest session ID"); };
    // Trades and portfolio snapshots page 50 rows at a time.
    auto paged = [&] {
        // Each paged route takes the session path argument plus the integer arguments page and
        // per_page, which default to 1 and 50.
        return std::vector<Arg>{id(), web::int_arg("page", 1, 0, "Page number"),
                                web::int_arg("per_page", 50, 100, "Items per page")};
    };
    // The PATCH body is a StrategyConfigUpdateRequest bound as strategy_data, naming its
    // strategy_config field.
    Arg update{"strategy_data", In::BodyField, m.attr("StrategyConfigUpdateRequest"), web::body_param(),
               "strategy_config"};
    // The write carries Guard::Owner and a user argument from base, so only a session's creator or
    // an administrator may change its strategy. The three reads take only the path and paging
    // arguments.
    return web::session_routes(
        m, base, "backtest", "Backtest",
        {"PATCH", "/backtest/{session_id}/strategy", "update_strategy_config", "Update strategy configuration",
         "Update the strategy configuration of a backtest session", "Update strategy configuration",
         {id(), update, web::user_arg(base)}, Guard::Owner},
        {{"GET", "/backtest/{session_id}/performance", "get_backtest_performance", "Get backtest performance",
          "Retrieve performance metrics for a completed backtest session", "Get backtest performance metrics",
          {id()}},
         {"GET", "/backtest/{session_id}/trades", "get_backtest_trades", "Get backtest trades",
          "Retrieve trades from a backtest session with pagination", "Get backtest trades with pagination", paged()},
         {"GET", "/backtest/{session_id}/portfolio", "get_backtest_portfolio_snapshots",
          "Get backtest portfolio snapshots", "Retrieve portfolio snapshots from a backtest session with pagination",
          "Get backtest portfolio snapshots with pagination", paged()}});
}

}  // namespace

// Module init order: the imports first, then the request models, which routes() reads back from
// the module, then the router class.
PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "BacktestRouter: the backtest session routes under /backtest.";
    // Puts the typing, FastAPI and pydantic names on the module; level 0 imports them as absolute
    // packages.
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    // The controller is imported at level 2 and BaseRouter at level 1, each taken as the first of
    // the returned names.
    py::object controller = korvane::import_names(m, 2, "controller.replay_service", {"BacktestController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    // Exposed on the module as well as passed to the router below.
    m.attr("BacktestController") = controller;
    m.attr("BaseRouter") = base;
    // Must run before routes(m, base), which looks up StrategyConfigUpdateRequest on m.
    request_models(m);
    // BacktestRouter reads its records through BacktestModel, with created_by as the field naming
    // a session's creator.
    web::resource_router(m, {"BacktestRouter", "Router for backtest session management endpoints", base, controller,
                             {"korvane_ai.model.replay_records", "BacktestModel", "created_by"}, routes(m, base)});
}
