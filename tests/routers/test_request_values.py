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
NOT_UTF8 = b'{"x": "\xff"}'
# (method, path, body sent as is, the answer once the caller is let in); {alice} is her id.
INVALID_REQUESTS = [
    ("post", "/models", '{"name": "a\\u0000b", "version": "1", "type": "t", "framework": "f"}', 422),
    ("put", "/models/x", '{"config": {"v": NaN}}', 422),
    ("post", "/predictions", '{"model_id": "m", "symbol_id": "s"}', 422),  # required fields absent
    ("post", "/predictions", '{"model_id": "m", ', 422),  # no JSON at all
    ("post", "/predictions", '[1, 2]', 422),
    ("post", "/training/x/fail", '{"error_message": 5}', 422),
    ("patch", "/predictions/x/status", "{}", 422),
    ("post", "/predictions", NOT_UTF8, 400),  # the framework cannot read the body
    ("post", "/backtest/x/fail", NOT_UTF8, 400),
    ("put", "/users/{alice}", '{"username": ', 422),
    ("put", "/users/{alice}", '{"is_active": "sometimes"}', 422),
    ("put", "/users/{alice}", NOT_UTF8, 400),
    ("put", "/users/{alice}/password", '{"current_password": ', 422),
    ("put", "/users/{alice}/password", '{"current_password": "pw-alice"}', 422),
    ("put", "/users/{alice}/password", NOT_UTF8, 400),
]
REFUSED_CALLERS = [({}, "Not authenticated"), ({"Authorization": "Basic abc"}, "Not authenticated"),
                   ({"Authorization": "Bearer not-a-key"}, "Authentication failed")]


@pytest.mark.parametrize("method, path, content, admitted", INVALID_REQUESTS)
def test_credential_is_checked_before_the_body(client, alice, method, path, content, admitted):
    path = path.format(alice=alice.id)
    for headers, detail in REFUSED_CALLERS:
        r = client.request(method, path, content=content, headers={**JSON, **headers})
        assert (r.status_code, r.json()) == (401, {"detail": detail}), headers
        assert r.headers["www-authenticate"] == "Bearer"
    r = client.request(method, path, content=content, headers={**JSON, **alice.headers})
    assert r.status_code == admitted, r.text
    if admitted == 400:
        assert r.json() == {"detail": "There was an error parsing the body"}
    else:
        assert isinstance(r.json()["detail"], list)


def test_credential_is_checked_before_path_values(client, alice):
    r = client.get(f"/users/{alice.id}a%00", headers={"Authorization": "Bearer not-a-key"})
    assert r.status_code == 401
    r = client.get("/predictions/user/a%00b", headers={"Authorization": "Bearer not-a-key"})
    assert r.status_code == 401


def test_credential_is_checked_before_query_values(client, alice, bob):
    # a user_id filter needs its user's (or an administrator's) key; without one the listing is open
    for query in ["page=0", "per_page=101", "page=x", "status=a%00b"]:
        url = f"/predictions?user_id={alice.id}&{query}"
        for headers, detail in REFUSED_CALLERS:
            r = client.get(url, headers=headers)
            assert (r.status_code, r.json()) == (401, {"detail": detail}), (query, headers)
        # a caller let in gets the validation answer, before the rule on whose listing it is
        for who in (alice, bob):
            assert client.get(url, headers=who.headers).status_code == 422, (query, who.id)
        assert client.get(f"/predictions?user_id=&{query}").status_code == 422
    assert client.get("/predictions?user_id=a%00b").status_code == 401
    assert client.get("/users/?page=x&role=a%00b", headers={"Authorization": "Bearer not-a-key"}).status_code == 401


def test_plain_text_passes(client, alice, catalogue):
    r = client.post("/models", json={**MODEL, "name": "naïve ✓ \U0001F600", "config": {"k": [1.5, None, "x"]}},
                    headers=alice.headers)
    assert r.status_code == 201 and r.json()["data"]["name"] == "naïve ✓ \U0001F600"
