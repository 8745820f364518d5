"""The /models routes: request models, route order, paging bounds, the
partial update, and writes kept to a model's creator or an administrator."""
import asyncio
import uuid

import pytest

BASE = {"name": "trees", "version": "1.0", "type": "classification", "framework": "xgboost"}


def test_create_fills_defaults(client, alice):
    r = client.post("/models", json=BASE, headers=alice.headers)
    assert r.status_code == 201
    data = r.json()["data"]
    assert {k: data[k] for k in ("framework_version", "status", "description", "tags", "config", "metrics",
                                 "feature_importance", "created_by")} == {
        "framework_version": None, "status": "development", "description": None, "tags": [], "config": {},
        "metrics": {}, "feature_importance": {}, "created_by": alice.id}
    r = client.post("/models", json={**BASE, "version": "2", "tags": None, "config": None, "extra": 1},
                    headers=alice.headers)
    assert r.status_code == 201 and "extra" not in r.json()["data"]
    assert client.post("/models", json=BASE, headers=alice.headers).json()["error_code"] == "MODEL_EXISTS"


@pytest.mark.parametrize("change, status", [
    ({"name": "n" * 255, "version": "v" * 50}, 201), ({"name": "x", "version": "1"}, 201),
    ({"name": ""}, 422), ({"name": "n" * 256}, 422), ({"version": ""}, 422), ({"version": "v" * 51}, 422),
    ({"framework": None}, 422), ({"tags": "a,b"}, 422), ({"config": [1]}, 422), ({"status": None}, 422),
])
def test_create_validation(client, alice, change, status):
    assert client.post("/models", json={**BASE, **change}, headers=alice.headers).status_code == status


def test_listing_and_route_order(client, catalogue):
    for i in range(7):
        catalogue(framework="torch" if i < 6 else "sklearn", status="production" if i == 0 else "development",
                  description="stats model" if i == 1 else None)
    page = client.get("/models?page=2&per_page=5&framework=torch").json()
    assert len(page["data"]) == 1 and page["pagination"] == {
        "total": 6, "page": 2, "per_page": 5, "total_pages": 2, "has_next": False, "has_prev": True}
    assert client.get("/models").json()["pagination"]["per_page"] == 20
    for query in ["page=0", "per_page=0", "per_page=101", "page=x"]:
        assert client.get(f"/models?{query}").status_code == 422
    assert client.get("/models?per_page=100").status_code == 200
    assert len(client.get("/models/active").json()["data"]) == 1
    found = client.get("/models/search?query=STATS").json()
    assert [m["description"] for m in found["data"]] == ["stats model"]
    assert client.get("/models/search").status_code == 422  # never read as the id "search"
    for query, code in [("limit=100", 200), ("limit=0", 422), ("limit=101", 422)]:
        assert client.get(f"/models/search?query=m&{query}").status_code == code
    by_type = client.get("/models/type/stats").json()  # the type route, not the stats of a model "type"
    assert by_type["success"] is True and by_type["data"] == []
    assert len(client.get("/models/framework/sklearn").json()["data"]) == 1


def test_partial_update_and_model_writes(client, alice, catalogue):
    model = catalogue(description="old", tags=["x"])
    url = f"/models/{model['id']}"
    r = client.put(url, json={"tags": ["a"], "unknown": 5}, headers=alice.headers)
    data = r.json()["data"]
    assert r.status_code == 200 and (data["description"], data["tags"], data["name"]) == ("old", ["a"], model["name"])
    assert client.put(url, json={}, headers=alice.headers).status_code == 200
    r = client.put(url, json={"description": None}, headers=alice.headers)
    assert r.status_code == 200 and client.get(url).json()["data"]["description"] is None
    assert client.put(url, json={"version": "v" * 51}, headers=alice.headers).status_code == 422
    r = client.patch(url + "/status", json={"status": "staging"}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["status"] == "staging"
    assert client.patch(url + "/status", json={"status": "gone"}, headers=alice.headers).status_code == 422
    assert client.patch(url + "/status", json={"status": None}, headers=alice.headers).status_code == 422
    r = client.patch(url + "/metrics", json={"metrics": {}}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["metrics"] == {}
    assert client.patch(url + "/metrics", json={"metrics": None}, headers=alice.headers).status_code == 422
    assert client.get(url + "/stats").json()["data"]["is_production_ready"] is True
    assert client.delete(url, headers=alice.headers).status_code == 200
    r = client.get(url)
    assert (r.status_code, r.json()["error_code"]) == (404, "NOT_FOUND")


@pytest.mark.parametrize("method, suffix, body", [
    ("PUT", "", {"description": "mine now"}), ("DELETE", "", None), ("PATCH", "/status", {"status": "deprecated"}),
    ("PATCH", "/metrics", {"metrics": {"acc": 0.1}}),
])
def test_writes_are_the_creators(client, alice, bob, admin, catalogue, method, suffix, body):
    model = catalogue()
    url = f"/models/{model['id']}{suffix}"
    r = client.request(method, url, json=body, headers=bob.headers)
    assert (r.status_code, r.json()) == (403, {"detail": "Access denied"})
    assert client.get(f"/models/{model['id']}").json()["data"] == model  # unchanged
    assert client.request(method, url, json=body, headers=admin.headers).status_code == 200
    # an id that names no model reaches the controller's answer, not the owner rule
    r = client.request(method, f"/models/{uuid.uuid4()}{suffix}", json=body, headers=bob.headers)
    assert r.status_code == 404


def test_endpoint_called_directly_checks_types(service_db):
    from korvane_ai.router.catalog_endpoints import ModelRouter

    router = ModelRouter()
    page = asyncio.run(router.get_models(page=1, per_page=20, model_type=None, framework=None, status=None,
                                         search=None))
    assert page.status_code == 200
    for call, arg in [(lambda: router.get_models("1", 20, None, None, None, None), "page"),
                      (lambda: router.get_models(True, 20, None, None, None, None), "page"),
                      (lambda: router.get_model(None), "model_id"),
                      (lambda: router.delete_model(str(uuid.uuid4()), [("id", "x")]), "current_user")]:
        with pytest.raises(TypeError, match=f"'{arg}'"):
            asyncio.run(call())
