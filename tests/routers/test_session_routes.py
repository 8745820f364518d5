"""The /backtest and /training routes: bodies, route order, paging bounds,
the run states through HTTP, and writes kept to a session's creator or an
administrator."""
import uuid

import pytest


@pytest.fixture
def backtest(client, alice, catalogue):
    model = catalogue()

    def make(owner=alice, **fields):
        body = {"model_id": model["id"], "name": "bt", "start_date": "2024-01-01", "end_date": "2024-06-30", **fields}
        r = client.post("/backtest", json=body, headers=owner.headers)
        assert r.status_code == 201, r.text
        return r.json()["data"]

    make.model = model
    return make


@pytest.fixture
def training(client, alice, catalogue):
    model = catalogue()

    def make(owner=alice, **fields):
        r = client.post("/training", json={"model_id": model["id"], "name": "tr", **fields}, headers=owner.headers)
        assert r.status_code == 201, r.text
        return r.json()["data"]

    make.model = model
    return make


def test_backtest_create_body(client, alice, backtest):
    data = backtest()
    assert (data["status"], data["config"], data["strategy_config"], data["created_by"]) == (
        "pending", {}, {}, alice.id)
    backtest(name="n" * 255, config=None)  # accepted (201)
    base = {"model_id": backtest.model["id"], "name": "x", "start_date": "2024-01-01", "end_date": "2024-02-01"}
    for change in [{"name": ""}, {"name": "n" * 256}, {"end_date": None}, {"config": [1]}, {"strategy_config": "s"}]:
        assert client.post("/backtest", json={**base, **change}, headers=alice.headers).status_code == 422
    r = client.post("/backtest", json={**base, "model_id": str(uuid.uuid4())}, headers=alice.headers)
    assert (r.status_code, r.json()["error_code"]) == (404, "MODEL_NOT_FOUND")  # the controller's answer


def test_backtest_dates(client, alice, backtest):
    # The ISO forms the database reads are taken and stored as given; other text is refused.
    for start, end, stored in [("20240101", "20240201T1200", "2024-01-01T00:00:00"),
                               ("2024-01-01 09:30:00.25", "2024-02-01T12:00:00Z", "2024-01-01T09:30:00.250000")]:
        assert backtest(start_date=start, end_date=end)["start_date"] == stored
    base = {"model_id": backtest.model["id"], "name": "x", "start_date": "2024-01-01", "end_date": "2024-02-01"}
    for change in [{"start_date": "not a date"}, {"end_date": "99999-01-01"}, {"start_date": "2024-W01-1"}]:
        r = client.post("/backtest", json={**base, **change}, headers=alice.headers)
        assert (r.status_code, r.json()["error_code"]) == (422, "VALIDATION_ERROR"), change


def test_backtest_run_states_and_reads(client, alice, backtest):
    session = backtest()
    url = f"/backtest/{session['id']}"
    assert client.post(url + "/start").status_code == 401  # writes need a credential
    assert client.post(url + "/start", headers=alice.headers).json()["data"]["status"] == "running"
    assert [s["id"] for s in client.get("/backtest/active").json()["data"]] == [session["id"]]
    assert client.get(url + "/progress").json()["data"]["is_running"] is True  # reads are open
    r = client.post(url + "/fail", json="boom", headers=alice.headers)  # a bare string is no object
    assert r.status_code == 422
    r = client.post(url + "/fail", json={"error_message": "boom"}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["status"] == "failed"
    r = client.post(url + "/complete", headers=alice.headers)
    assert (r.status_code, r.json()["error_code"]) == (400, "NOT_RUNNING")
    client.post(url + "/start", headers=alice.headers)
    client.post(url + "/complete", headers=alice.headers)
    assert [s["id"] for s in client.get("/backtest/completed").json()["data"]] == [session["id"]]
    assert len(client.get(f"/backtest/model/{backtest.model['id']}").json()["data"]) == 1
    r = client.patch(url + "/config", json={"config": {"fee": 0.001}}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["config"] == {"fee": 0.001}
    r = client.patch(url + "/strategy", json={"strategy_config": {"fast": 20}}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["strategy_config"] == {"fast": 20}
    for body in [{}, {"config": None}, {"config": "x"}]:
        assert client.patch(url + "/config", json=body, headers=alice.headers).status_code == 422
    for part in ["trades", "portfolio"]:
        assert client.get(f"{url}/{part}").json()["pagination"]["per_page"] == 50
        assert client.get(f"{url}/{part}?per_page=100").status_code == 200
        assert client.get(f"{url}/{part}?per_page=101").status_code == 422
    assert client.get(f"/backtest/{uuid.uuid4()}").status_code == 404


def test_backtest_listing(client, alice, bob, backtest):
    backtest()
    backtest(owner=bob)
    page = client.get("/backtest").json()["pagination"]
    assert (page["total"], page["page"], page["per_page"]) == (2, 1, 20)
    assert client.get(f"/backtest?user_id={bob.id}").json()["pagination"]["total"] == 1  # open, any caller
    for query in ["page=0", "per_page=0", "per_page=101"]:
        assert client.get(f"/backtest?{query}").status_code == 422


def test_training_routes(client, alice, training):
    data = training()
    assert (data["status"], data["config"], data["hyperparameters"], data["created_by"]) == (
        "pending", {}, {}, alice.id)
    base = {"model_id": training.model["id"], "name": "x"}
    for change, code in [({"name": "n" * 255}, 201), ({"name": ""}, 422), ({"name": "n" * 256}, 422),
                         ({"hyperparameters": None}, 201), ({"config": 3}, 422)]:
        assert client.post("/training", json={**base, **change}, headers=alice.headers).status_code == code
    url = f"/training/{data['id']}"
    assert client.post(url + "/start", headers=alice.headers).status_code == 200
    assert [s["id"] for s in client.get("/training/active").json()["data"]] == [data["id"]]
    assert client.post(url + "/fail", json={"error_message": "nan loss"}, headers=alice.headers).status_code == 200
    r = client.patch(url + "/hyperparameters", json={"hyperparameters": {}}, headers=alice.headers)
    assert r.status_code == 200 and r.json()["data"]["hyperparameters"] == {}
    assert client.patch(url + "/hyperparameters", json={"hyperparameters": None},
                        headers=alice.headers).status_code == 422
    assert client.get(url + "/progress").json()["data"]["is_failed"] is True
    assert client.get("/training/completed").json()["data"] == []
    assert len(client.get(f"/training/model/{training.model['id']}").json()["data"]) == 3
    assert client.get("/training?per_page=101").status_code == 422


WRITES = [
    ("backtest", "POST", "/start", None), ("backtest", "POST", "/complete", None),
    ("backtest", "POST", "/fail", {"error_message": "x"}), ("backtest", "PATCH", "/config", {"config": {"a": 1}}),
    ("backtest", "PATCH", "/strategy", {"strategy_config": {"a": 1}}),
    ("training", "POST", "/start", None), ("training", "POST", "/complete", None),
    ("training", "POST", "/fail", {"error_message": "x"}), ("training", "PATCH", "/config", {"config": {"a": 1}}),
    ("training", "PATCH", "/hyperparameters", {"hyperparameters": {"lr": 0.1}}),
]


@pytest.mark.parametrize("kind, method, suffix, body", WRITES)
def test_session_writes_are_the_creators(client, bob, admin, backtest, training, kind, method, suffix, body):
    session = (backtest if kind == "backtest" else training)()
    url = f"/{kind}/{session['id']}{suffix}"
    r = client.request(method, url, json=body, headers=bob.headers)
    assert (r.status_code, r.json()) == (403, {"detail": "Access denied"})
    assert client.get(f"/{kind}/{session['id']}").json()["data"]["status"] == "pending"
    assert client.request(method, url, json=body, headers=admin.headers).status_code in (200, 400)
    r = client.request(method, f"/{kind}/{uuid.uuid4()}{suffix}", json=body, headers=bob.headers)
    assert r.status_code == 404
