"""Bearer authentication over the real app: API keys of active users, the
development token setting, and refusals that never reach a controller."""
import datetime
import logging

import pytest

from korvane_ai.model.api_key_model import ApiKeyModel
from korvane_ai.router.endpoint_core import DEV_USER_ID

MODEL = {"name": "m", "version": "1", "type": "classification", "framework": "xgboost"}


def model_count(db):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM models")
        return cur.fetchone()[0]


def auth_errors(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "korvane_ai.router.endpoint_core" and r.levelno == logging.ERROR]


def test_refusals_reach_no_controller(client, alice, service_db, caplog):
    assert client.post("/models", json=MODEL).status_code == 401  # the bearer scheme's own refusal
    assert client.post("/models", json=MODEL, headers={"Authorization": "Basic abc"}).status_code == 401
    for token in [alice.key + "x", alice.key.upper(), "lab_entry", " " + alice.key + "  x"]:
        caplog.clear()
        r = client.post("/models", json=MODEL, headers={"Authorization": f"Bearer {token}"})
        assert (r.status_code, r.json(), r.headers["www-authenticate"]) == (
            401, {"detail": "Authentication failed"}, "Bearer")
        (line,) = auth_errors(caplog)
        assert line.startswith("Authentication error: ") and "Invalid authentication token" in line
        assert token.strip() not in "\n".join(caplog.messages)
    assert model_count(service_db) == 0
    # reads stay open whatever the header holds
    assert client.get("/models", headers={"Authorization": "Bearer wrong"}).status_code == 200


def test_key_identifies_its_user(client, alice, admin):
    me = client.get("/users/profile/me", headers=alice.headers).json()["data"]
    assert (me["id"], me["username"]) == (alice.id, "alice")
    created = client.post("/models", json=MODEL, headers=alice.headers).json()["data"]
    assert created["created_by"] == alice.id
    # admin keys pass the administrator dependency, user keys do not
    assert client.get("/users/", headers=admin.headers).status_code == 200
    r = client.get("/users/", headers=alice.headers)
    assert (r.status_code, r.json()["detail"]) == (403, "Role 'admin' required")


def test_revoked_expired_and_inactive(client, accounts):
    revoked, expired, idle = accounts("revoked"), accounts("expired"), accounts("idle")
    ApiKeyModel.find_active(revoked.key).revoke()
    key = ApiKeyModel.find_active(expired.key)
    key.expires_at = datetime.datetime.now() - datetime.timedelta(seconds=1)
    assert key.save()
    assert idle.user.deactivate()
    for account in (revoked, expired, idle):
        r = client.get("/users/profile/me", headers=account.headers)
        assert (r.status_code, r.json()["detail"]) == (401, "Authentication failed")


@pytest.mark.parametrize("sent, accepted", [
    ("lab_entry-7f3a", True), ("LAB_ENTRY-7F3A", False), ("lab_entry-7f3", False), ("lab_entry-7f3a-", False),
])
def test_development_token_from_setting(client, service_db, monkeypatch, sent, accepted):
    monkeypatch.setenv("KORVANE_AI_DEV_TOKEN", "lab_entry-7f3a")
    r = client.post("/models", json=MODEL, headers={"Authorization": f"Bearer {sent}"})
    if accepted:
        assert r.status_code == 201 and r.json()["data"]["created_by"] == DEV_USER_ID
    else:
        assert r.status_code == 401 and model_count(service_db) == 0


def test_development_token_compared_whole(service_db, monkeypatch):
    # HTTP trims header values, so padding can only arrive from a direct call
    from fastapi import HTTPException
    from fastapi.security import HTTPAuthorizationCredentials

    from korvane_ai.router.endpoint_core import BaseRouter

    monkeypatch.setenv("KORVANE_AI_DEV_TOKEN", "lab_entry")
    assert BaseRouter.authenticate(HTTPAuthorizationCredentials(scheme="Bearer", credentials="lab_entry"))["id"] == DEV_USER_ID
    for padded in [" lab_entry", "lab_entry "]:
        with pytest.raises(HTTPException) as err:
            BaseRouter.authenticate(HTTPAuthorizationCredentials(scheme="Bearer", credentials=padded))
        assert (err.value.status_code, err.value.detail) == (401, "Authentication failed")


def test_development_identity_is_an_admin(client, admin, monkeypatch):
    monkeypatch.setenv("KORVANE_AI_DEV_TOKEN", "t0ken")
    dev = {"Authorization": "Bearer t0ken"}
    assert client.get("/users/", headers=dev).status_code == 200
    r = client.get("/users/profile/me", headers=dev)  # no account carries the development id
    assert r.status_code == 404 and r.json()["error_code"] == "NOT_FOUND"
    monkeypatch.setenv("KORVANE_AI_DEV_TOKEN", "")  # an empty setting is no token
    assert client.get("/users/", headers={"Authorization": "Bearer "}).status_code == 401


def test_outage_answers_503_so_keys_are_kept(client, alice, pg_env, refused_port, monkeypatch, caplog):
    monkeypatch.setenv("POSTGRES_PORT", str(refused_port))  # the key lookup cannot run
    for headers in (alice.headers, {"Authorization": f"Bearer {alice.key}x"}):
        caplog.clear()
        r = client.get("/users/profile/me", headers=headers)
        assert (r.status_code, r.json()) == (503, {"detail": "Authentication unavailable"})
        (line,) = auth_errors(caplog)
        assert line.startswith("Authentication error: ") and "Connection refused" in line
    # the credential is judged before the body, also when it cannot be judged
    for path, content in [("/predictions", '{"model_id": "m"}'), ("/predictions", '{"model_id": '),
                          ("/predictions", b'{"x": "\xff"}'), (f"/users/{alice.id}", '{"username": '),
                          (f"/users/{alice.id}", b'{"x": "\xff"}')]:
        r = client.request("POST" if path == "/predictions" else "PUT", path, content=content,
                           headers={**alice.headers, "Content-Type": "application/json"})
        assert (r.status_code, r.json()) == (503, {"detail": "Authentication unavailable"}), (path, content)
    # a missing or foreign credential is refused before any lookup, as ever
    assert client.get("/users/profile/me").status_code == 401
    assert client.get("/users/profile/me", headers={"Authorization": "Basic abc"}).status_code == 401
    monkeypatch.setenv("POSTGRES_PORT", pg_env["POSTGRES_PORT"])
    assert client.get("/users/profile/me", headers=alice.headers).status_code == 200
    r = client.get("/users/profile/me", headers={"Authorization": f"Bearer {alice.key}x"})
    assert (r.status_code, r.json()) == (401, {"detail": "Authentication failed"})
