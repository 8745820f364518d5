"""The published API: all 64 routes with their parameters, bodies and bearer
security, and the route tables of the router objects."""
from korvane_ai.router.catalog_endpoints import ModelRouter
from korvane_ai.router.forecast_endpoints import PredictionRouter

ROUTES = {
    "/users/auth/login": {"post"}, "/users/auth/register": {"post"}, "/users/": {"get"},
    "/users/{user_id}": {"get", "put", "delete"}, "/users/{user_id}/password": {"put"},
    "/users/{user_id}/deactivate": {"put"}, "/users/{user_id}/activate": {"put"}, "/users/{user_id}/stats": {"get"},
    "/users/profile/me": {"get"},
    "/backtest": {"post", "get"}, "/backtest/active": {"get"}, "/backtest/completed": {"get"},
    "/backtest/model/{model_id}": {"get"}, "/backtest/{session_id}": {"get"},
    "/backtest/{session_id}/start": {"post"}, "/backtest/{session_id}/complete": {"post"},
    "/backtest/{session_id}/fail": {"post"}, "/backtest/{session_id}/config": {"patch"},
    "/backtest/{session_id}/strategy": {"patch"}, "/backtest/{session_id}/progress": {"get"},
    "/backtest/{session_id}/performance": {"get"}, "/backtest/{session_id}/trades": {"get"},
    "/backtest/{session_id}/portfolio": {"get"},
    "/training": {"post", "get"}, "/training/active": {"get"}, "/training/completed": {"get"},
    "/training/model/{model_id}": {"get"}, "/training/{session_id}": {"get"},
    "/training/{session_id}/start": {"post"}, "/training/{session_id}/complete": {"post"},
    "/training/{session_id}/fail": {"post"}, "/training/{session_id}/config": {"patch"},
    "/training/{session_id}/hyperparameters": {"patch"}, "/training/{session_id}/progress": {"get"},
    "/predictions": {"post", "get"}, "/predictions/pending": {"get"}, "/predictions/completed": {"get"},
    "/predictions/model/{model_id}": {"get"}, "/predictions/user/{user_id}": {"get"},
    "/predictions/{request_id}": {"get"}, "/predictions/{request_id}/status": {"patch"},
    "/predictions/{request_id}/result": {"post"}, "/predictions/{request_id}/results": {"get"},
    "/predictions/{request_id}/feedback": {"get", "post"}, "/predictions/{request_id}/expiration": {"get"},
    "/predictions/{request_id}/cancel": {"post"},
    "/models": {"post", "get"}, "/models/active": {"get"}, "/models/type/{model_type}": {"get"},
    "/models/framework/{framework}": {"get"}, "/models/search": {"get"},
    "/models/{model_id}": {"get", "put", "delete"}, "/models/{model_id}/status": {"patch"},
    "/models/{model_id}/metrics": {"patch"}, "/models/{model_id}/stats": {"get"},
}


def test_schema_lists_every_route(app):
    spec = app.openapi()
    found = {path: set(ops) for path, ops in spec["paths"].items()}
    assert found == ROUTES and sum(map(len, ROUTES.values())) == 64
    open_writes = {("/users/auth/login", "post"), ("/users/auth/register", "post")}
    guarded_reads = {("/predictions", "get"), ("/predictions/user/{user_id}", "get")}
    for path, ops in spec["paths"].items():
        for method, op in ops.items():
            is_user_route = path.startswith("/users") and (path, method) not in open_writes
            needs_key = (method != "get" and (path, method) not in open_writes) or is_user_route \
                or (path, method) in guarded_reads
            assert ("security" in op) == needs_key, (method, path)
    models = spec["paths"]["/models"]
    assert models["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"].endswith(
        "/ModelCreateRequest")
    params = {p["name"]: p for p in models["get"]["parameters"]}
    assert list(params) == ["page", "per_page", "model_type", "framework", "status", "search"]
    assert params["per_page"]["schema"]["maximum"] == 100 and params["page"]["schema"]["default"] == 1
    create = spec["components"]["schemas"]["ModelCreateRequest"]
    assert create["required"] == ["name", "version", "type", "framework"]
    assert create["properties"]["name"]["maxLength"] == 255
    fail = spec["paths"]["/backtest/{session_id}/fail"]["post"]["requestBody"]["content"]["application/json"]
    (embedded,) = [s for n, s in spec["components"]["schemas"].items() if n in fail["schema"]["$ref"]]
    assert list(embedded["properties"]) == ["error_message"]


def test_docs_page(client):
    assert client.get("/docs").status_code == 200
    assert client.get("/openapi.json").json()["info"]["title"] == "korvane_ai"


def test_router_objects():
    first, second = ModelRouter(), ModelRouter()
    assert (first.prefix, first.tags) == ("", [])
    assert first.controller is not second.controller and first.get_router() is not second.get_router()
    routes = first.get_router().routes
    assert [r.name for r in routes] == [
        "create_model", "get_models", "get_active_models", "get_models_by_type", "get_models_by_framework",
        "search_models", "get_model", "update_model", "delete_model", "update_model_status",
        "update_model_metrics", "get_model_stats"]
    assert (routes[0].summary, routes[0].description, routes[0].methods) == (
        "Create a new ML model", "Create a new machine learning model with the specified parameters", {"POST"})
    assert ModelRouter.get_model.__doc__ == "Get model by ID"
    assert len(PredictionRouter().get_router().routes) == 14
