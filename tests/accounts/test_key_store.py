"""APIKeyManager (schema api) on the migrated schema."""
import datetime
import hashlib
import logging
import os
import string
import subprocess
import sys
import uuid

import pytest

from korvane_ai.utils.credential_registry import APIKeyManager, create_default_admin

LOGGER = "korvane_ai.utils.credential_registry"
OFF = "Database operations are disabled. Set KORVANE_AI_ENABLE_DB=true to enable."


@pytest.fixture
def store(pg_env, pg_conn, caplog):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE api.users CASCADE")
    caplog.set_level(logging.INFO, logger=LOGGER)
    return APIKeyManager()


def sql(conn, text, params=None):
    with conn.cursor() as cur:
        cur.execute(text, params)
        return cur.fetchall()


def test_switch_off(store, monkeypatch, caplog):
    monkeypatch.delenv("KORVANE_AI_ENABLE_DB")
    with pytest.raises(RuntimeError, match="^" + OFF + "$"):
        store.create_user("u", "u@x", "p")
    with pytest.raises(RuntimeError):
        store.create_api_key(str(uuid.uuid4()), "k")
    assert store.authenticate_user("u", "p") is None
    assert store.validate_api_key("k") is None
    assert store.list_api_keys(str(uuid.uuid4())) == []
    assert store.revoke_api_key(str(uuid.uuid4())) is False
    assert create_default_admin() is None
    prefixes = ["Failed to create user: ", "Failed to create API key: ", "Failed to authenticate user: ",
                "Failed to validate API key: ", "Failed to list API keys: ", "Failed to revoke API key: ",
                "Failed to create default admin: "]
    assert caplog.messages == [p + OFF for p in prefixes]


@pytest.mark.parametrize("value, on", [("TRUE", True), ("True", True), ("1", False), ("yes", False),
                                       (" true", False)])
def test_switch_values(store, monkeypatch, caplog, value, on):
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", value)
    assert store.validate_api_key("nothing") is None
    assert (caplog.messages == []) is on


def test_settings(pg_env, monkeypatch):
    monkeypatch.setenv("POSTGRES_HOST", "db.example")
    made = APIKeyManager({})
    monkeypatch.setenv("POSTGRES_HOST", "later")
    assert made.db_config["host"] == "db.example" and made.db_config["port"] == os.environ["POSTGRES_PORT"]
    monkeypatch.delenv("POSTGRES_PASSWORD")
    assert APIKeyManager().db_config["password"] == "mosaic_lanterns"
    cfg = {"host": "h"}
    assert APIKeyManager(cfg).db_config is cfg

    class Config(dict):
        pass

    with pytest.raises(TypeError):
        APIKeyManager(Config(host="h"))


def test_users(store, pg_conn, caplog):
    uid = store.create_user("ann", "ann@x", "pw")
    assert isinstance(uid, str) and uuid.UUID(uid)
    assert sql(pg_conn, "SELECT is_admin, password_hash <> 'pw' FROM api.users") == [(False, True)]
    assert store.authenticate_user("ann", "pw") == uid
    assert store.authenticate_user("ann", "PW") is None and store.authenticate_user("bob", "pw") is None
    sql(pg_conn, "UPDATE api.users SET is_active = FALSE RETURNING id")
    assert store.authenticate_user("ann", "pw") is None
    assert caplog.messages == ["Created user: ann"]
    with pytest.raises(Exception):
        store.create_user("ann", "other@x", "pw")  # the name is unique
    with pytest.raises(Exception):
        store.create_user("cid", "cid@x", "pw", None)  # refused row: the log keeps no row values
    assert caplog.messages[1].startswith("Failed to create user: duplicate key")
    assert caplog.messages[2].startswith("Failed to create user: ") and "$2" not in caplog.messages[2]
    with pytest.raises(TypeError):
        store.create_user("u", None, "p")


def test_keys(store, pg_conn, caplog, tables_holding):
    uid = store.create_user("ann", "ann@x", "pw", True)
    key = store.create_api_key(uid, "ci")
    assert len(key) == 32 and set(key) <= set(string.ascii_letters + string.digits)
    assert sql(pg_conn, "SELECT api_key FROM api.api_keys") == [(hashlib.sha256(key.encode()).hexdigest(),)]
    info = store.validate_api_key(key)
    assert list(info) == ["user_id", "username", "email", "is_admin", "permissions", "expires_at"]
    assert info == {"user_id": uid, "username": "ann", "email": "ann@x", "is_admin": True, "permissions": [],
                    "expires_at": None}
    assert store.validate_api_key(key[:-1]) is None
    past = store.create_api_key(uid, "old", ["read"], -1)
    never = store.create_api_key(user_id=uid, key_name="zero", permissions=[], expires_in_days=0)
    soon = store.create_api_key(uid, "soon", ["read", "*"], 2)
    assert store.validate_api_key(past) is None and store.validate_api_key(never)["expires_at"] is None
    expiry = store.validate_api_key(soon)["expires_at"]
    db_now = sql(pg_conn, "SELECT LOCALTIMESTAMP")[0][0]
    assert abs((expiry - db_now) - datetime.timedelta(days=2)) < datetime.timedelta(minutes=1)
    listed = store.list_api_keys(uid)
    assert [k["key_name"] for k in listed] == ["soon", "zero", "old", "ci"]  # newest first
    assert list(listed[0]) == ["id", "key_name", "permissions", "is_active", "last_used", "created_at", "expires_at"]
    assert listed[0]["permissions"] == ["read", "*"] and listed[1]["permissions"] == [] and listed[0]["last_used"] is None
    for clear in (key, past, never, soon):
        assert tables_holding(clear) == [] and not any(clear in m for m in caplog.messages)
    assert f"Created API key: ci for user: {uid}" in caplog.messages

    ci = listed[-1]["id"]
    assert store.revoke_api_key(ci) is True and store.validate_api_key(key) is None
    assert store.revoke_api_key(ci) is True  # again: still matches its row
    assert [k["is_active"] for k in store.list_api_keys(uid)] == [True, True, True, False]
    assert caplog.messages.count(f"Revoked API key: {ci}") == 2
    assert store.revoke_api_key(str(uuid.uuid4())) is False
    sql(pg_conn, "UPDATE api.users SET is_active = FALSE RETURNING id")
    assert store.validate_api_key(never) is None  # owner inactive
    assert store.list_api_keys(str(uuid.uuid4())) == []
    assert store.list_api_keys("not-a-uuid") == [] and caplog.messages[-1].startswith("Failed to list API keys: ")
    with pytest.raises(Exception):
        store.create_api_key("not-a-uuid", "k")
    for call in (lambda: store.list_api_keys(1), lambda: store.revoke_api_key(1), lambda: store.validate_api_key(1),
                 lambda: store.generate_api_key(True), lambda: store.create_api_key(uid, "k", None, True)):
        with pytest.raises(TypeError):
            call()
    assert store.generate_api_key(0) == store.generate_api_key(-5) == "" and len(store.generate_api_key(7)) == 7


def test_default_admin(store, pg_conn, caplog, monkeypatch):
    monkeypatch.delenv("KORVANE_AI_ADMIN_PASSWORD", raising=False)
    key = create_default_admin()
    info = store.validate_api_key(key)
    assert info["username"] == "admin" and info["is_admin"] is True and info["permissions"] == ["*"]
    assert store.authenticate_user("admin", "quartz58") == info["user_id"]
    warning = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warning) == 1 and "KORVANE_AI_ADMIN_PASSWORD" in warning[0] and "quartz58" not in warning[0]
    assert caplog.messages[-1] == "Created default admin user and API key: " + key[:4] + "*" * 28
    assert create_default_admin() is None and caplog.messages[-1] == "Admin user already exists"
    assert sql(pg_conn, "SELECT count(*) FROM api.api_keys") == [(1,)]


def test_program_prints_the_key_once(store, pg_env, monkeypatch):
    monkeypatch.setenv("KORVANE_AI_ADMIN_PASSWORD", "chosen-pw")
    run = [sys.executable, "-c", "from korvane_ai.utils.credential_registry import main; raise SystemExit(main())"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    first = subprocess.run(run, env=env, capture_output=True, text=True, timeout=60)
    assert first.returncode == 0, first.stderr
    key = first.stdout.strip()
    assert store.validate_api_key(key)["username"] == "admin" and key not in first.stderr
    assert "built-in administrator password" not in first.stderr
    assert store.authenticate_user("admin", "chosen-pw") is not None
    again = subprocess.run(run, env=env, capture_output=True, text=True, timeout=60)
    assert (again.returncode, again.stdout) == (0, "") and "Admin user already exists" in again.stderr
