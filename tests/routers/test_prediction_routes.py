"""The /predictions routes: bodies and bounds, route order, the request's
states through HTTP, writes kept to the requester or an administrator, and
per-user listings answered only to that user or an administrator."""
import uuid

import pytest


@pytest.fixture
def requests_of(client, alice, catalogue):
    model = catalogue(status="production")

    def make(owner=alice, **fields):
        body = {"model_id": model["id"], "symbol_id": str(uuid.uuid4()), "timeframe_id": str(uuid.uuid4()),
                "input_data": {"close": [1.0, 2.0]}, **fields}
        r = client.post("/predictions", json=body, headers=owner.headers)
        assert r.status_code == 201, r.text
        return r.json()["data"]

    make.model = model
    return make


def test_create_body(client, alice, catalogue, requests_of):
    data = requests_of()
    assert data["user_id"] == alice.id and data["status"] == "pending"
    requests_of(config=None, priority="urgent")  # any priority text reaches the controller
    base = {"model_id": requests_of.model["id"], "symbol_id": str(uuid.uuid4()), "timeframe_id": str(uuid.uuid4()),
            "input_data": {}}
    for change in [{"input_data": None}, {"input_data": [1]}, {"timeframe_id": None}, {"config": "x"}]:
        assert client.post("/predictions", json={**base, **change}, headers=alice.headers).status_code == 422
    draft = catalogue(status="development")
    r = client.post("/predictions", json={**base, "model_id": draft["id"]}, headers=alice.headers)
    assert (r.status_code, r.json()["error_code"]) == (400, "MODEL_NOT_READY")


def test_request_states_results_and_feedback(client, alice, requests_of):
    req = requests_of()
    url = f"/predictions/{req['id']}"
    assert [p["id"] for p in client.get("/predictions/pending").json()["data"]] == [req["id"]]
    r = client.post(url + "/result", json={"prediction_value": 1.5, "confidence": 0.5}, headers=alice.headers)
    assert (r.status_code, r.json()["error_code"]) == (400, "NOT_COMPLETED")
    assert client.patch(url + "/status", json={"status": "completed"}, headers=alice.headers).status_code == 200
    assert client.patch(url + "/status", json={"status": "done"}, headers=alice.headers).status_code == 422
    assert [p["id"] for p in client.get("/predictions/completed").json()["data"]] == [req["id"]]
    for confidence, code in [(1.01, 422), (-0.01, 422), ("high", 422), (1.0, 200)]:
        r = client.post(url + "/result", json={"prediction_value": 1.5, "confidence": confidence},
                        headers=alice.headers)
        assert r.status_code == code
    result = client.get(url + "/results").json()["data"]
    assert (result["prediction_value"], result["confidence"]) == (1.5, 1.0)
    for rating, code in [(0, 422), (6, 422), (5, 200)]:
        r = client.post(url + "/feedback", json={"actual_value": 1.4, "is_correct": False, "user_rating": rating},
                        headers=alice.headers)
        assert r.status_code == code
    assert client.get(url + "/feedback").json()["data"]["user_rating"] == 5  # read back, no credential
    assert client.get(url + "/expiration?extra=1").json()["data"]["is_expired"] is False
    assert client.post(url + "/feedback", json={"actual_value": 1.4}).status_code == 401


def test_route_order(client, admin, requests_of):
    requests_of()
    r = client.get("/predictions/model/results")  # the by-model route with the model id "results"
    assert r.status_code == 200 and r.json()["data"] == []
    r = client.get("/predictions/user/feedback", headers=admin.headers)  # the by-user route
    assert r.status_code == 200 and r.json()["data"] == []


def test_listings_of_one_user(client, alice, bob, admin, requests_of):
    mine = requests_of()
    requests_of(owner=bob)
    by_user = lambda who=None, uid=alice.id: client.get(f"/predictions/user/{uid}",
                                                       headers=who.headers if who else {})
    assert [p["id"] for p in by_user(alice).json()["data"]] == [mine["id"]]
    assert [p["id"] for p in by_user(alice, alice.id.upper()).json()["data"]] == [mine["id"]]  # same UUID
    assert len(by_user(admin).json()["data"]) == 1
    assert by_user().status_code == 401
    r = by_user(bob)
    assert (r.status_code, r.json()["detail"]) == (403, "Access denied")

    listing = lambda query="", headers=None: client.get("/predictions" + query, headers=headers or {})
    assert listing().json()["pagination"]["total"] == 2  # no filter: open
    assert listing(headers={"Authorization": "Bearer wrong"}).status_code == 200
    assert listing("?user_id=").json()["pagination"]["total"] == 2  # an empty filter takes no part
    q = f"?user_id={alice.id}"
    assert listing(q).status_code == 401
    assert listing(q, {"Authorization": "Bearer wrong"}).status_code == 401
    assert listing(q, bob.headers).status_code == 403
    assert listing(q, alice.headers).json()["pagination"]["total"] == 1
    assert listing(q, admin.headers).json()["pagination"]["total"] == 1
    for query in ["?page=0", "?per_page=101"]:
        assert listing(query).status_code == 422


@pytest.mark.parametrize("method, suffix, body", [
    ("PATCH", "/status", {"status": "failed"}),
    ("POST", "/result", {"prediction_value": 1.0, "confidence": 0.9}),
    ("POST", "/feedback", {"actual_value": 1.0, "is_correct": True}),
    ("POST", "/cancel", None),
])
def test_writes_are_the_requesters(client, bob, admin, requests_of, method, suffix, body):
    req = requests_of()
    url = f"/predictions/{req['id']}{suffix}"
    r = client.request(method, url, json=body, headers=bob.headers)
    assert (r.status_code, r.json()) == (403, {"detail": "Access denied"})
    assert client.get(f"/predictions/{req['id']}").json()["data"]["status"] == "pending"
    # past the owner rule for an administrator (feedback without a result is the controller's 500)
    assert client.request(method, url, json=body, headers=admin.headers).status_code != 403
    assert client.request(method, f"/predictions/{uuid.uuid4()}{suffix}", json=body,
                          headers=bob.headers).status_code == 404
