"""Request values the database cannot hold (NUL characters, lone surrogates,
NaN and infinities), anywhere in a request, are refused with the framework's
validation answer before any SQL, and only after the credential is accepted."""
import pytest

MODEL = {"name": "trees", "version": "1.0", "type": "classification", "framework": "xgboost"}
NUL = "a\x00b"


@pytest.fixture
def session_ids(client, alice, catalogue):
    """Ids of a model and of a training and a backtest session of alice's."""
    model = catalogue()["id"]
    ids = {"model": model}
    for noun, extra in (("training", {}), ("backtest", {"start_date": "2024-01-01", "end_date": "2024-02-01"})):
        r = client.post(f"/{noun}", json={"model_id": model, "name": "s", **extra}, headers=alice.headers)
        assert r.status_code == 201, r.text
        ids[noun] = r.json()["data"]["id"]
    return ids


# (method, path, request arguments); {model}, {training} and {backtest} name stored items.
NUL_CASES = [
    ("post", "/models", {"json": {**MODEL, "name": NUL}}),
    ("post", "/models", {"json": {**MODEL, "config": {NUL: 1}}}),
    ("post", "/models", {"json": {**MODEL, "config": {"k": [{"deep": NUL}]}}}),
    ("post", "/models", {"json": {**MODEL, "tags": ["ok", NUL]}}),
    ("put", "/models/{model}", {"json": {"description": NUL}}),
    ("patch", "/models/{model}/metrics", {"json": {"metrics": {"acc": NUL}}}),
    ("get", "/models/search", {"params": {"query": NUL}}),
    ("get", "/models", {"params": {"search": NUL}}),
    ("get", "/models", {"params": {"framework": NUL}}),
    ("get", "/models/type/a%00b", {}),
    ("get", "/models/a%00b", {}),
    ("delete", "/models/a%00b", {}),
    ("post", "/training", {"json": {"model_id": "{model}", "name": NUL}}),
    ("patch", "/training/{training}/hyperparameters", {"json": {"hyperparameters": {NUL: 0.1}}}),
    ("get", "/training", {"params": {"status": NUL}}),
    ("post", "/backtest/{backtest}/fail", {"json": {"error_message": NUL}}),
    ("patch", "/backtest/{backtest}/strategy", {"json": {"strategy_config": {"k": NUL}}}),
    ("post", "/predictions", {"json": {"model_id": "{model}", "symbol_id": NUL, "timeframe_id": "t",
                                       "input_data": {}}}),
    ("get", "/predictions/user/a%00b", {}),
    ("post", "/users/auth/register", {"json": {"username": NUL, "email": "n@example.com", "password": "pw"}}),
    ("post", "/users/auth/login", {"json": {"username": NUL, "password": "pw"}}),
    ("get", "/users/a%00b", {}),
    ("put", "/users/{alice}", {"json": {"username": NUL}}),
]


def fill(value, ids):
    if isinstance(value, str):
        return value.format(**ids) if "{" in value else value
    if isinstance(value, dict):
        return {fill(k, ids): fill(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, ids) for v in value]
    return value


@pytest.mark.parametrize("method, path, kwargs", NUL_CASES)
def test_nul_characters_are_refused(client, alice, session_ids, method, path, kwargs, caplog):
    ids = {**session_ids, "alice": alice.id}
    r = client.request(method.upper(), fill(path, ids), headers=alice.headers, **fill(kwargs, ids))
    assert r.status_code == 422, r.text
    (error,) = r.json()["detail"]
    assert "NUL character" in error["msg"]
    assert not [rec for rec in caplog.records if rec.levelname == "ERROR"]


@pytest.mark.parametrize("content, where", [
    ('{"config": {"v": NaN}}', "the number at ['v'] is not a finite number"),
    ('{"config": {"v": [1, 1e999]}}', "the number at ['v'][1] is not a finite number"),
    ('{"config": {"v": -Infinity}}', "the number at ['v'] is not a finite number"),
    ('{"config": {"\\ud800x": 1}}', "the map key ['\\ud800x'] holds a lone surrogate"),
    ('{"description": "\\ud800x"}', "the text holds a lone surrogate"),
])
def test_values_without_a_stored_form_are_refused(client, alice, catalogue, content, where):
    model = catalogue()["id"]
    r = client.put(f"/models/{model}", content=content,
                   headers={**alice.headers, "Content-Type": "application/json"})
    assert r.status_code == 422 and r.headers["content-type"] == "application/json"
    (error,) = r.json()["detail"]
    assert where in error["msg"]
    if "surrogate" in where:  # echoed as text that UTF-8 can carry
        assert "\\ud800x" in str(error["input"])


def test_float_fields_refuse_nan_text(client, alice, catalogue):
    model = catalogue(status="production")["id"]
    body = '{"model_id": "%s", "symbol_id": "s", "timeframe_id": "t", "input_data": {"x": NaN}}' % model
    r = client.post("/predictions", content=body, headers={**alice.headers, "Content-Type": "application/json"})
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "input_data"]
    r = client.post("/predictions/00000000-0000-4000-8000-000000000000/feedback",
                    json={"actual_value": "NaN", "is_correct": True}, headers=alice.headers)
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "actual_value"]


JSON = {"Content-Type": "application/json"}
# (method, path, body sent as text): each is refused by validation when the caller is let in.
INVALID_REQUESTS = [
    ("post", "/models", '{"name": "a\\u0000b", "version": "1", "type": "t", "framework": "f"}'),
    ("put", "/models/x", '{"config": {"v": NaN}}'),
    ("post", "/predictions", '{"model_id": "m", "symbol_id": "s"}'),  # required fields absent
    ("post", "/predictions", '{"model_id": "m", '),  # no JSON at all
    ("post", "/predictions", '[1, 2]'),
    ("post", "/training/x/fail", '{"error_message": 5}'),
    ("patch", "/predictions/x/status", "{}"),
]


@pytest.mark.parametrize("method, path, content", INVALID_REQUESTS)
def test_credential_is_checked_before_the_body(client, alice, method, path, content):
    for headers, status, detail in [({}, 401, "Not authenticated"),
                                    ({"Authorization": "Basic abc"}, 401, "Not authenticated"),
                                    ({"Authorization": "Bearer not-a-key"}, 401, "Authentication failed"),
                                    (alice.headers, 422, None)]:
        r = client.request(method, path, content=content, headers={**JSON, **headers})
        assert r.status_code == status, (headers, r.text)
        if detail:
            assert r.json() == {"detail": detail} and r.headers["www-authenticate"] == "Bearer"
        else:
            assert isinstance(r.json()["detail"], list)


def test_credential_is_checked_before_path_values(client, alice):
    r = client.get(f"/users/{alice.id}a%00", headers={"Authorization": "Bearer not-a-key"})
    assert r.status_code == 401
    r = client.get("/predictions/user/a%00b", headers={"Authorization": "Bearer not-a-key"})
    assert r.status_code == 401


def test_plain_text_passes(client, alice, catalogue):
    r = client.post("/models", json={**MODEL, "name": "naïve ✓ \U0001F600", "config": {"k": [1.5, None, "x"]}},
                    headers=alice.headers)
    assert r.status_code == 201 and r.json()["data"]["name"] == "naïve ✓ \U0001F600"
