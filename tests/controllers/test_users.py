"""UserController over the migrated database."""
import datetime
import logging
import time
import uuid

import pytest

from korvane_ai.controller.account_service import UserController
from korvane_ai.model.account_records import UserModel

from .conftest import answer, lines, race


@pytest.fixture
def ctl(service_db):
    return UserController()


def register(ctl, name, password="pw", **extra):
    status, got = answer(ctl.create_user({"username": name, "email": f"{name}@x.io", "password": password, **extra}))
    assert status == 201, got
    return got["data"]


def test_login(ctl, caplog):
    user = register(ctl, "alice", "s3cret")
    with caplog.at_level(logging.INFO, logger="UserController"):
        status, got = answer(ctl.authenticate_user("alice", "s3cret"))
    assert status == 200 and got["message"] == "Authentication successful" and got["data"]["id"] == user["id"]
    assert "password_hash" not in got["data"]
    assert lines(caplog, "UserController") == [
        f"Info in user_authentication: User alice authenticated successfully (User: {user['id']})"]
    for name, password in [("", "x"), ("alice", "")]:
        status, got = answer(ctl.authenticate_user(name, password))
        assert status == 422 and got["message"] == "Username and password are required"
        assert got["details"] == {"missing_fields": ["username", "password"]}
    for name, password in [("  ", "s3cret"), ("alice", "wrong"), (" alice", "s3cret")]:
        assert answer(ctl.authenticate_user(name, password)) == (401, {
            "success": False, "message": "Invalid username or password", "error_code": "UNAUTHORIZED"})
    assert answer(ctl.deactivate_user(user["id"]))[0] == 200
    assert answer(ctl.authenticate_user("alice", "s3cret"))[0] == 401


@pytest.mark.parametrize("data, message, details", [
    ({"email": None, "password": 5}, "Validation failed: Missing required fields: username, email",
     {"missing_fields": ["username", "email"]}),
    ({"username": "u", "email": "e", "password": 5, "role": 1},
     "Validation failed: Invalid field types: password (expected str, got int), role (expected str, got int)",
     {"invalid_fields": ["password (expected str, got int)", "role (expected str, got int)"]}),
    ({"username": ["u"], "email": "e", "password": "p"},
     "Validation failed: Invalid field types: username (expected str, got list)",
     {"invalid_fields": ["username (expected str, got list)"]}),
    ({"username": "u" * 1000, "email": "e@example.com", "password": "p", "role": " " + "r" * 51},
     "Validation failed: Text too long: username (at most 255 characters), role (at most 50 characters)",
     {"invalid_fields": ["username (at most 255 characters)", "role (at most 50 characters)"]}),
])
def test_registration_refusals(ctl, data, message, details):
    status, got = answer(ctl.create_user(data))
    assert status == 422 and got["error_code"] == "VALIDATION_ERROR"
    assert got["message"] == message and got["details"] == details
    assert UserModel.all() == []


def test_registration(ctl, caplog):
    with caplog.at_level(logging.INFO, logger="UserController"):
        status, got = answer(ctl.create_user({"username": "  bob ", "email": " bob@x.io\t", "password": " p w ",
                                              "extra": 1}))
    assert status == 201 and got["message"] == "User account created successfully"
    data = got["data"]
    assert (data["username"], data["email"], data["role"], data["is_active"]) == ("bob", "bob@x.io", "user", True)
    assert "password_hash" not in data and "p w" not in str(got)
    assert lines(caplog, "UserController") == [f"Info in user_creation: User bob created successfully (User: {data['id']})"]
    # The password is stored as typed: the same text logs in, a trimmed one does not.
    assert answer(ctl.authenticate_user("bob", " p w "))[0] == 200
    assert answer(ctl.authenticate_user("bob", "p w"))[0] == 401
    assert register(ctl, "carol", role="admin")["role"] == "admin"
    assert register(ctl, "dave", role=None)["role"] == "user"  # null is "left out"


@pytest.mark.parametrize("name, email, code, message", [
    ("bob", "new@x.io", "USERNAME_EXISTS", "Username already exists"),
    (" bob ", "new@x.io", "USERNAME_EXISTS", "Username already exists"),
    ("new", "bob@x.io", "EMAIL_EXISTS", "Email already exists"),
    ("bob", "bob@x.io", "USERNAME_EXISTS", "Username already exists"),
])
def test_registration_conflicts(ctl, name, email, code, message):
    register(ctl, "bob")
    assert answer(ctl.create_user({"username": name, "email": email, "password": "p"})) == (
        409, {"success": False, "message": message, "error_code": code})


@pytest.mark.parametrize("clash, code, message", [
    ({"username": "racer"}, "USERNAME_EXISTS", "Username already exists"),
    ({"email": "racer@x.io"}, "EMAIL_EXISTS", "Email already exists"),
])
def test_concurrent_registrations_end_in_409(ctl, pg_conn, clash, code, message):
    """Both pass the controller's checks; the unique constraint refuses the second insert."""
    results = race(pg_conn, "users", [
        lambda i=i: answer(UserController().create_user({"username": f"r{i}", "email": f"r{i}@x.io",
                                                         "password": "p", **clash}))
        for i in range(2)])
    assert sorted(status for status, _ in results) == [201, 409]
    assert [got for status, got in results if status == 409] == [
        {"success": False, "message": message, "error_code": code}]
    # two renames onto one free name or address: the database refuses the second
    ids = [register(ctl, name)["id"] for name in ("a", "b")]
    renamed = {key: "re" + value for key, value in clash.items()}
    results = race(pg_conn, "users", [lambda i=i: answer(UserController().update_user(i, renamed)) for i in ids])
    assert sorted(status for status, _ in results) == [200, 409]
    assert [got["error_code"] for status, got in results if status == 409] == [code]


def test_lost_reply_is_no_conflict(ctl, db_relay, pg_conn, monkeypatch):
    # The server commits the write, then the connection is cut before its answer arrives: the row
    # is the request's own, so the answer is the failure, not 409 (and no second write).
    bob = register(ctl, "bob")
    monkeypatch.setenv("POSTGRES_PORT", str(db_relay.port))
    failed = {"success": False, "error_code": "INTERNAL_ERROR"}
    db_relay.lose_reply(b"INSERT INTO")
    assert answer(ctl.create_user({"username": "lost", "email": "lost@x.io", "password": "p"})) == (
        500, {**failed, "message": "Failed to create user account"})
    assert db_relay.reply_lost.is_set()
    db_relay.lose_reply(b"UPDATE ")
    assert answer(ctl.update_user(bob["id"], {"username": "robert", "email": "robert@x.io"})) == (
        500, {**failed, "message": "Failed to update user"})
    assert db_relay.reply_lost.is_set()
    with pg_conn.cursor() as cur:
        cur.execute("SELECT username, email FROM users ORDER BY username")
        assert cur.fetchall() == [("lost", "lost@x.io"), ("robert", "robert@x.io")]
    # real duplicates through the same relay are still conflicts
    for data, code in [({"username": "lost", "email": "new@x.io"}, "USERNAME_EXISTS"),
                       ({"username": "new", "email": "lost@x.io"}, "EMAIL_EXISTS")]:
        assert answer(ctl.create_user({**data, "password": "p"}))[1]["error_code"] == code
        assert answer(ctl.update_user(bob["id"], data))[1]["error_code"] == code


def test_update_user(ctl, caplog):
    bob, eve = register(ctl, "bob"), register(ctl, "eve")
    stored = UserModel.find(bob["id"])
    with caplog.at_level(logging.INFO, logger="UserController"):
        status, got = answer(ctl.update_user(bob["id"], {"username": " robert ", "role": "admin", "nope": 1}))
    assert status == 200 and got["message"] == "User updated successfully"
    assert (got["data"]["username"], got["data"]["role"]) == ("robert", "admin")
    assert lines(caplog, "UserController") == [f"Info in user_update: User robert updated successfully (User: {bob['id']})"]
    # Only the profile fields are assigned: never the hash, the id or the times.
    forged = {"password_hash": "x", "id": eve["id"], "created_at": "2000-01-01T00:00:00", "is_active": False}
    assert answer(ctl.update_user(bob["id"], forged))[0] == 200
    after = UserModel.find(bob["id"])
    assert after.password_hash == stored.password_hash and after.created_at == stored.created_at
    assert after.is_active is False and UserModel.find(eve["id"]).username == "eve"
    assert answer(ctl.update_user(bob["id"], {}))[1]["data"]["username"] == "robert"
    assert answer(ctl.update_user(bob["id"], {"username": "robert", "email": "bob@x.io"}))[0] == 200
    # The same user under another spelling of its id is no conflict with itself.
    assert answer(ctl.update_user(bob["id"].upper(), {"username": "robert"}))[0] == 200
    assert answer(ctl.update_user(bob["id"], {"username": "eve"}))[1]["error_code"] == "USERNAME_EXISTS"
    assert answer(ctl.update_user(bob["id"], {"email": "eve@x.io"}))[1]["error_code"] == "EMAIL_EXISTS"
    status, got = answer(ctl.update_user(bob["id"], {"is_active": 1, "username": None}))
    assert status == 422 and got["details"] == {"invalid_fields": ["is_active (expected bool, got int)"]}
    assert answer(ctl.update_user(bob["id"], {"username": None}))[1]["data"]["username"] == "robert"


@pytest.mark.parametrize("call", [
    lambda c, i: c.update_user(i, {"is_active": "yes"}),
    lambda c, i: c.update_password(i, "", ""),
    lambda c, i: c.get_user(i), lambda c, i: c.activate_user(i), lambda c, i: c.deactivate_user(i),
    lambda c, i: c.delete_user(i), lambda c, i: c.get_user_stats(i),
])
@pytest.mark.parametrize("missing", [str(uuid.uuid4()), "not-a-uuid"])
def test_unknown_user_is_404_first(ctl, call, missing):
    assert answer(call(ctl, missing)) == (404, {"success": False, "message": "User not found", "error_code": "NOT_FOUND"})


def test_update_password(ctl, caplog):
    bob = register(ctl, "bob", "old")
    assert answer(ctl.update_password(bob["id"], "old", ""))[1]["message"] == \
        "Current password and new password are required"
    assert answer(ctl.update_password(bob["id"], "wrong", "n"))[1] == {
        "success": False, "message": "Current password is incorrect", "error_code": "UNAUTHORIZED"}
    with caplog.at_level(logging.INFO, logger="UserController"):
        assert answer(ctl.update_password(bob["id"], "old", " new ")) == (
            200, {"success": True, "message": "Password updated successfully", "data": None})
    assert lines(caplog, "UserController") == [f"Info in password_update: Password updated for user bob (User: {bob['id']})"]
    assert answer(ctl.authenticate_user("bob", " new "))[0] == 200
    ctl.deactivate_user(bob["id"])
    assert answer(ctl.update_password(bob["id"], " new ", "x"))[0] == 401


TOO_LONG = (422, {"success": False, "message": "Password is too long: at most 72 bytes in UTF-8 are allowed",
                   "error_code": "VALIDATION_ERROR"})
REFUSED = (401, {"success": False, "message": "Invalid username or password", "error_code": "UNAUTHORIZED"})


def test_passwords_over_72_bytes(ctl):
    """bcrypt reads at most 72 bytes: registration and password changes say so, and a login answers 401
    whether the name exists or not."""
    fits, long = "p" * 72, "é" * 37  # 72 bytes; 37 characters but 74 bytes
    assert answer(ctl.create_user({"username": "long", "email": "long@x.io", "password": long})) == TOO_LONG
    assert UserModel.all() == []
    carol = register(ctl, "carol", fits)
    for name in ["carol", "nobody"]:
        assert answer(ctl.authenticate_user(name, fits + "x")) == REFUSED
    assert answer(ctl.update_password(carol["id"], fits, long)) == TOO_LONG
    assert answer(ctl.update_password(carol["id"], fits + "x", "new"))[0] == 401
    assert answer(ctl.authenticate_user("carol", fits))[0] == 200  # unchanged


def test_refused_login_takes_as_long_for_any_name(ctl):
    register(ctl, "dave", "right")
    assert answer(ctl.deactivate_user(register(ctl, "erin", "hers")["id"]))[0] == 200

    def took(name, password):
        times = []
        for _ in range(3):
            started = time.perf_counter()
            assert answer(ctl.authenticate_user(name, password)) == REFUSED
            times.append(time.perf_counter() - started)
        return min(times)

    known = took("dave", "wrong")
    for name, password in [("nobody", "wrong"), ("erin", "hers"), ("dave", "x" * 73)]:
        assert took(name, password) > known / 2, name


def test_listing_pages_in_the_database(ctl):
    names = [f"u{i:02d}" for i in range(7)]
    for i, n in enumerate(names):
        register(ctl, n, role="admin" if i % 2 else "user")
    ctl.deactivate_user(UserModel.find_by("username", "u00").id.hex)
    everyone = [u.to_dict() for u in UserModel.all()]
    active = [u.to_dict() for u in UserModel.where({"is_active": True})]

    def listed(**kw):
        status, got = answer(ctl.get_users(**kw))
        assert status == 200 and got["message"] == "Users retrieved successfully"
        return got["data"], got["pagination"]

    data, block = listed(page=2, per_page=4)
    assert data == active[4:8] and block == {"total": 6, "page": 2, "per_page": 4, "total_pages": 2,
                                             "has_next": False, "has_prev": True}
    assert listed(page=0, per_page=0)[1]["page"] == 1 and listed(per_page=101)[1]["per_page"] == 20
    assert listed(per_page=-5)[1]["per_page"] == 20 and listed(per_page=100)[1]["per_page"] == 100
    assert listed(active_only=False, per_page=3, page=3)[0] == everyone[6:9]
    assert listed(page=10**30, active_only=False) == ([], {"total": 7, "page": 10**30, "per_page": 20,
                                                           "total_pages": 1, "has_next": False, "has_prev": True})
    assert [u["username"] for u in listed(role="admin")[0]] == ["u01", "u03", "u05"]
    assert [u["username"] for u in listed(role="user", active_only=False)[0]] == ["u00", "u02", "u04", "u06"]
    assert listed(role="")[1]["total"] == 6 and listed(role="nobody")[1]["total"] == 0


def test_account_state_and_deletion(ctl, caplog):
    bob = register(ctl, "bob")
    assert answer(ctl.activate_user(bob["id"])) == (
        400, {"success": False, "message": "User account is already active", "error_code": None})
    with caplog.at_level(logging.INFO, logger="UserController"):
        assert answer(ctl.deactivate_user(bob["id"]))[1] == {
            "success": True, "message": "User account deactivated successfully", "data": None}
        assert answer(ctl.deactivate_user(bob["id"]))[1]["message"] == "User account is already deactivated"
        assert answer(ctl.activate_user(bob["id"]))[1]["message"] == "User account activated successfully"
        assert answer(ctl.delete_user(bob["id"]))[1]["message"] == "User account deleted successfully"
    assert lines(caplog, "UserController") == [
        f"Info in user_deactivation: User bob deactivated (User: {bob['id']})",
        f"Info in user_activation: User bob activated (User: {bob['id']})",
        f"Info in user_deletion: User bob deleted (User: {bob['id']})"]
    assert UserModel.find(bob["id"]) is None
    assert answer(ctl.get_user(bob["id"]))[0] == 404


def test_user_stats(ctl, pg_conn):
    bob = register(ctl, "bob")
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE users SET created_at = NOW() - INTERVAL '36 hours' WHERE id = %s", (bob["id"],))
    status, got = answer(ctl.get_user_stats(bob["id"].upper()))
    stored = UserModel.find(bob["id"])
    assert status == 200 and got["message"] == "User statistics retrieved successfully"
    assert list(got["data"].items()) == [
        ("user_id", bob["id"]), ("username", "bob"), ("email", "bob@x.io"), ("role", "user"), ("is_active", True),
        ("created_at", stored.created_at.isoformat()), ("updated_at", stored.updated_at.isoformat()),
        ("account_age_days", 1)]
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE users SET created_at = NOW() + INTERVAL '1 hour' WHERE id = %s", (bob["id"],))
    assert answer(ctl.get_user_stats(bob["id"]))[1]["data"]["account_age_days"] == -1


def test_refused_writes_answer_500_without_a_log_line(ctl, failing_table, caplog):
    bob = register(ctl, "bob")
    failing_table("users")
    with caplog.at_level(logging.INFO, logger="UserController"):
        for call, message in [
            (lambda: ctl.create_user({"username": "new", "email": "n@x", "password": "p"}), "Failed to create user account"),
            (lambda: ctl.update_user(bob["id"], {"role": "admin"}), "Failed to update user"),
            (lambda: ctl.update_password(bob["id"], "pw", "n"), "Failed to update password"),
            (lambda: ctl.deactivate_user(bob["id"]), "Failed to deactivate user"),
        ]:
            assert answer(call()) == (500, {"success": False, "message": message, "error_code": "INTERNAL_ERROR"})
    assert lines(caplog, "UserController") == []


@pytest.mark.parametrize("call, context, user, message", [
    (lambda c: c.authenticate_user("a", "b"), "user_authentication", None, "Authentication failed"),
    (lambda c: c.create_user({"username": "a", "email": "b", "password": "c"}), "user_creation", None,
     "Failed to create user account"),
    (lambda c: c.get_users(), "get_users", None, "Failed to retrieve users"),
    (lambda c: c.get_user("u-1"), "get_user", "u-1", "Failed to retrieve user"),
    (lambda c: c.update_user("u-1", {}), "update_user", "u-1", "Failed to update user"),
    (lambda c: c.update_password("u-1", "a", "b"), "update_password", "u-1", "Failed to update password"),
    (lambda c: c.activate_user("u-1"), "activate_user", "u-1", "Failed to activate user"),
    (lambda c: c.deactivate_user("u-1"), "deactivate_user", "u-1", "Failed to deactivate user"),
    (lambda c: c.delete_user("u-1"), "delete_user", "u-1", "Failed to delete user"),
    (lambda c: c.get_user_stats("u-1"), "get_user_stats", "u-1", "Failed to retrieve user statistics"),
])
def test_database_failure_is_logged_and_answered_500(pg_env, monkeypatch, caplog, call, context, user, message):
    monkeypatch.setenv("POSTGRES_DB", "korvane_no_such_database")
    with caplog.at_level(logging.ERROR, logger="UserController"):
        assert answer(call(UserController())) == (
            500, {"success": False, "message": message, "error_code": "INTERNAL_ERROR"})
    (record,) = [r for r in caplog.records if r.name == "UserController"]
    suffix = f" (User: {user})" if user else ""
    assert record.getMessage().startswith(f"Error in {context}: ") and record.getMessage().endswith(suffix)
    assert record.exc_info is not None and "korvane_no_such_database" in str(record.exc_info[1])


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.authenticate_user(None, "p"), "username"),
    (lambda c: c.create_user([("username", "a")]), "user_data"),
    (lambda c: c.update_user(uuid.uuid4(), {}), "user_id"),
    (lambda c: c.update_password("i", "a", None), "new_password"),
    (lambda c: c.get_users(page="1"), "page"),
    (lambda c: c.get_users(per_page=True), "per_page"),
    (lambda c: c.get_users(role=1), "role"),
    (lambda c: c.get_user_stats(None), "user_id"),
])
def test_argument_types(call, arg, caplog):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(UserController())
    assert caplog.records == []


def test_missing_or_unexpected_arguments():
    with pytest.raises(TypeError):
        UserController().get_user()
    with pytest.raises(TypeError):
        UserController().get_users(limit=3)
