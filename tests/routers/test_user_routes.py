"""The /users routes: login, registration, the user list and the per-account
routes under their owner and administrator rules."""
import logging

import pytest

from korvane_ai.model.account_records import UserModel

ROUTER_LOGGERS = ("korvane_ai.router.endpoint_core", "korvane_ai.router.account_endpoints")


def router_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name in ROUTER_LOGGERS]


def test_login(client, alice, caplog):
    with caplog.at_level(logging.INFO):
        ok = client.post("/users/auth/login", json={"username": "alice", "password": "pw-alice"})
        bad = client.post("/users/auth/login", json={"username": "alice", "password": "wrong-pw"})
    assert ok.status_code == 200 and ok.json()["data"]["id"] == alice.id and "password_hash" not in ok.text
    assert (bad.status_code, bad.json()["message"]) == (401, "Invalid username or password")
    lines = router_lines(caplog)
    assert lines == [
        "API Request: {'endpoint': '/users', 'data': {'username': 'alice'}, 'user_id': 'login'}",
        "API Response: {'endpoint': '/users', 'response': {'status': 'success'}, 'user_id': 'login'}",
        "API Request: {'endpoint': '/users', 'data': {'username': 'alice'}, 'user_id': 'login'}",
        "API Response: {'endpoint': '/users', 'response': {'status': 'failed', 'status_code': 401}, "
        "'user_id': 'login'}",
    ]
    assert not any("pw-alice" in m or "wrong-pw" in m for m in caplog.messages)
    assert client.post("/users/auth/login", json={"username": "alice"}).status_code == 422  # request validation
    r = client.post("/users/auth/login", json={"username": "alice", "password": ""})
    assert (r.status_code, r.json()["error_code"]) == (422, "VALIDATION_ERROR")
    for name in ["alice", "nobody"]:  # more than bcrypt reads: refused alike, the name's existence untold
        r = client.post("/users/auth/login", json={"username": name, "password": "pw-alice" * 10})
        assert (r.status_code, r.json()["message"]) == (401, "Invalid username or password")
    alice.user.deactivate()
    assert client.post("/users/auth/login", json={"username": "alice", "password": "pw-alice"}).status_code == 401


def test_register(client, service_db, caplog):
    body = {"username": "carol", "email": "carol@example.com", "password": "secret-1"}
    with caplog.at_level(logging.INFO):
        r = client.post("/users/auth/register", json=body)
    assert r.status_code == 201 and r.json()["data"]["role"] == "user"
    assert not any("secret-1" in m for m in caplog.messages)
    assert client.post("/users/auth/register", json=body).json()["error_code"] == "USERNAME_EXISTS"
    # registration never grants a role
    for role in ["admin", "Admin", ""]:
        r = client.post("/users/auth/register", json={**body, "username": "eve", "role": role})
        assert (r.status_code, r.json()["detail"]) == (403, "Registration cannot grant a role")
    assert UserModel.find_by("username", "eve") is None
    r = client.post("/users/auth/register", json={**body, "username": "dan", "email": "d@example.com", "role": "user"})
    assert r.status_code == 201
    r = client.post("/users/auth/register", json={**body, "username": "fay", "email": "f@example.com", "role": None})
    assert r.status_code != 403  # a null role asks for no role; the controller decides
    r = client.post("/users/auth/register", json={**body, "username": "gus", "email": "not-an-address"})
    assert r.status_code == 422 and "detail" in r.json()  # request validation


def test_user_list(client, admin, alice, bob, caplog):
    bob.user.deactivate()
    get = lambda q="", who=admin: client.get("/users/" + q, headers=who.headers)
    assert {u["username"] for u in get().json()["data"]} == {"root", "alice"}  # active only
    assert {u["username"] for u in get("?active_only=false").json()["data"]} == {"root", "alice", "bob"}
    assert {u["username"] for u in get("?role=admin").json()["data"]} == {"root"}
    assert len(get("?role=&active_only=false").json()["data"]) == 3
    for query, page, per_page in [("?per_page=0", 1, 10), ("?per_page=500", 1, 100), ("?page=-2", 1, 20)]:
        p = get(query).json()["pagination"]
        assert (p["page"], p["per_page"]) == (page, per_page)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        assert get(who=alice).status_code == 403
    assert router_lines(caplog) == []


@pytest.mark.parametrize("method, path", [("GET", ""), ("GET", "/stats"), ("PUT", "")])
def test_owner_or_admin(client, alice, bob, admin, method, path):
    call = lambda who, uid: client.request(method, f"/users/{uid}{path}", headers=who.headers,
                                           json={} if method == "PUT" else None)
    assert call(alice, alice.id).status_code == 200
    assert call(admin, bob.id).status_code == 200
    r = call(alice, bob.id)
    assert (r.status_code, r.json()["detail"]) == (403, "Access denied")
    assert call(alice, alice.id.upper()).status_code == 403  # another spelling is not the identity's id
    r = call(alice, "not-a-uuid")  # the identifier check comes first
    assert (r.status_code, r.json()["detail"]) == (400, "Invalid User ID format")
    assert call(admin, "7d0c3f4e-0000-4000-8000-000000000000").status_code == 404


def test_update_user_body_rules(client, alice, admin):
    put = lambda who, body: client.put(f"/users/{alice.id}", json=body, headers=who.headers)
    for body, detail in [({"role": "user"}, "Cannot change role"), ({"role": "admin", "is_active": False},
                         "Cannot change role"), ({"is_active": True}, "Cannot change active status")]:
        r = put(alice, body)
        assert (r.status_code, r.json()["detail"]) == (403, detail)
    assert put(alice, {"role": None}).status_code != 403  # a null role passes the rules; the controller decides
    r = put(alice, {"username": "alicia"})
    assert r.status_code == 200 and r.json()["data"]["email"] == "alice@example.com"  # only sent fields change
    r = put(admin, {"role": "admin", "is_active": False})
    assert r.status_code == 200 and (r.json()["data"]["role"], r.json()["data"]["is_active"]) == ("admin", False)


def test_password_route(client, alice, bob, admin, caplog):
    url = f"/users/{alice.id}/password"
    body = {"current_password": "pw-alice", "new_password": "n3w-secret"}
    r = client.put(f"/users/{bob.id}/password", json=body, headers=admin.headers)
    assert (r.status_code, r.json()["detail"]) == (403, "Can only change your own password")
    assert client.put(url, json=body, headers=bob.headers).status_code == 403
    with caplog.at_level(logging.INFO):
        wrong = client.put(url, json={**body, "current_password": "nope"}, headers=alice.headers)
        ok = client.put(url, json=body, headers=alice.headers)
    assert wrong.status_code == 401 and ok.status_code == 200
    assert f"'user_id': '{alice.id}', 'password_updated': True" in router_lines(caplog)[0]
    assert not any("n3w-secret" in m or "pw-alice" in m for m in caplog.messages)
    assert client.post("/users/auth/login", json={"username": "alice", "password": "n3w-secret"}).status_code == 200


def test_administrator_routes(client, alice, bob, admin):
    put = lambda action, uid, who=admin: client.put(f"/users/{uid}/{action}", headers=who.headers)
    assert put("deactivate", bob.id).status_code == 200
    assert put("deactivate", bob.id).json()["message"] == "User account is already deactivated"
    assert put("activate", bob.id).status_code == 200
    assert put("deactivate", admin.id).status_code == 200  # deactivating oneself is allowed
    admin.user.activate()
    r = client.delete(f"/users/{admin.id}", headers=admin.headers)
    assert (r.status_code, r.json()["detail"]) == (400, "Cannot delete your own account")
    assert put("deactivate", bob.id, alice).status_code == 403
    assert put("deactivate", "bad-id", alice).status_code == 403  # the role check runs first
    assert put("deactivate", "bad-id").status_code == 400
    assert client.delete(f"/users/{bob.id}", headers=alice.headers).status_code == 403
    assert client.delete(f"/users/{bob.id}", headers=admin.headers).status_code == 200
    assert client.get(f"/users/{bob.id}", headers=admin.headers).status_code == 404


def test_unexpected_failure_is_a_fixed_500(app, client, caplog):
    from korvane_ai.router.endpoint_core import BaseRouter

    # an identity without an id: the controller refuses None before its own guard
    app.dependency_overrides[BaseRouter.get_current_user] = lambda: {"role": "user"}
    try:
        with caplog.at_level(logging.ERROR):
            r = client.get("/users/profile/me")
    finally:
        app.dependency_overrides.clear()
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to retrieve profile"})
    (line,) = [m for m in router_lines(caplog) if m.startswith("Get my profile error: ")]
    assert len(line) > len("Get my profile error: ")
