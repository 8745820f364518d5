"""UserModel and its API keys (ApiKeyModel) on the migrated schema."""
import datetime
import hashlib
import logging
import uuid

import pytest

from korvane_ai.model.account_records import UserModel
from korvane_ai.model.api_key_model import ApiKeyModel


@pytest.fixture
def users(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE users CASCADE")
    return pg_conn


class Text(str):
    pass


def test_create_and_authenticate(users):
    alice = UserModel.create_user("alice", "alice@example.com", "s3cret")
    assert isinstance(alice.id, uuid.UUID) and alice.role == "user" and alice.is_active is True
    assert alice.password_hash.startswith("$2") and "s3cret" not in alice.password_hash
    assert "password_hash" not in alice.to_dict() and alice.to_dict()["username"] == "alice"
    assert isinstance(alice.created_at, datetime.datetime) and alice.created_at.tzinfo is None
    assert UserModel.create_user("alice", "other@example.com", "x") is None  # name taken
    assert UserModel.create_user("other", "alice@example.com", "x") is None  # e-mail taken
    assert UserModel.authenticate("alice", "s3cret").id == alice.id
    for name, password in [("alice", "wrong"), ("nobody", "s3cret"), ("alice", "S3CRET")]:
        assert UserModel.authenticate(name, password) is None
    assert alice.deactivate() is True
    assert UserModel.authenticate("alice", "s3cret") is None  # inactive, right password
    assert alice.activate() is True
    first = alice.password_hash
    assert alice.update_password("n3w") is True and alice.password_hash != first
    assert UserModel.authenticate("alice", "s3cret") is None
    assert UserModel.authenticate("alice", "n3w").id == alice.id
    assert alice.update_password("n3w") is True and UserModel.find(alice.id).password_hash != first


def test_listings_roles_and_text_form(users):
    a = UserModel.create_user("a", "a@x", "p", "admin")
    b = UserModel.create_user("b", "b@x", "p")
    b.deactivate()
    assert [u.username for u in UserModel.get_active_users()] == ["a"]
    assert [u.username for u in UserModel.get_users_by_role("user")] == ["b"]
    assert a.is_admin() is True and b.is_admin() is False
    assert UserModel(role="Admin").is_admin() is False and UserModel(role=None).is_admin() is False
    assert repr(UserModel(username="x", email=None, role="user")) == "<UserModel(username='x', email='None', role='user')>"
    key = uuid.uuid4()
    assert UserModel(id=str(key)).id == key and UserModel(id=key).id is key and UserModel(id=None).id is None
    with pytest.raises(ValueError):
        UserModel(id="not-a-uuid")


@pytest.mark.parametrize("call", [
    lambda: UserModel.create_user("u", "e", "p", None),
    lambda: UserModel.create_user(Text("u"), "e", "p"),
    lambda: UserModel.authenticate("u", b"p"),
    lambda: UserModel.get_users_by_role(None),
    lambda: UserModel(username="u").create_api_key("k", ["read"]),
    lambda: UserModel(username="u").update_password(None),
    lambda: UserModel({"username": "u"}),
])
def test_argument_types(users, call):
    with pytest.raises(TypeError):
        call()


def test_failed_save_answers_none(users, failing_table):
    failing_table("users")
    assert UserModel.create_user("c", "c@x", "p") is None
    assert UserModel.find_by("username", "c") is None


def test_api_keys_are_stored_hashed(users, tables_holding, caplog):
    alice = UserModel.create_user("alice", "alice@example.com", "s3cret")
    with caplog.at_level(logging.DEBUG):
        key = alice.create_api_key("ci")
        other = alice.create_api_key("admin", {"scopes": ["read", "write"]})
    assert isinstance(key, str) and len(key) >= 40 and key != other
    (stored,) = [k for k in alice.get_api_keys() if k.name == "ci"]
    assert stored.permissions == {} and stored.is_active is True and stored.user_id == alice.id
    assert stored.key_hash == hashlib.sha256(key.encode()).hexdigest() and "key_hash" not in stored.to_dict()
    assert stored.take_key() is None  # the clear key lives only on the record that made it
    assert ApiKeyModel.find_active(key).id == stored.id
    assert ApiKeyModel.find_active(other).permissions == {"scopes": ["read", "write"]}
    assert ApiKeyModel.find_active(key + "x") is None
    for clear in (key, other):
        assert tables_holding(clear) == [] and not any(clear in m for m in caplog.messages)

    stored.expires_at = datetime.datetime.now() - datetime.timedelta(seconds=1)
    assert stored.save() is True and stored.is_expired() is True
    assert ApiKeyModel.find_active(key) is None  # expired
    found = ApiKeyModel.find_active(other)
    assert found.revoke() is True and ApiKeyModel.find_active(other) is None  # revoked
    assert len(alice.get_api_keys()) == 2  # both rows stay


def test_key_that_cannot_be_stored(users, failing_table):
    alice = UserModel.create_user("alice", "alice@example.com", "s3cret")
    failing_table("api_keys")
    assert alice.create_api_key("ci") is None
    assert alice.get_api_keys() == []
