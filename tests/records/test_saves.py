"""Saves of records read earlier: a save writes only what changed on the record
since it was read or last saved, so what another save changed meanwhile in other
fields stays."""
import itertools

import pytest

from korvane_ai.model.account_records import UserModel
from korvane_ai.model.api_key_model import ApiKeyModel
from korvane_ai.model.catalog_records import ModelModel


@pytest.fixture
def model(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE models, users, api_keys CASCADE")
    m = ModelModel(name="m", version="1", status="development", description="first", tags=["a"],
                   metrics={"acc": 0.5}, config={"depth": 3})
    assert m.save() is True
    return m


def stored(pg_conn, model_id, *columns):
    with pg_conn.cursor() as cur:
        cur.execute(f"SELECT {', '.join(columns)} FROM models WHERE id = %s", (str(model_id),))
        return cur.fetchone()


# Ways a caller changes a field, each with the column and the value it leaves.
CHANGES = {
    "attribute": (lambda r: setattr(r, "status", "staging"), "status", "staging"),
    "__dict__": (lambda r: r.__dict__.__setitem__("description", "second"), "description", "second"),
    "list in place": (lambda r: r.tags.append("b"), "tags", ["a", "b"]),
    "map in place": (lambda r: r.metrics.__setitem__("f1", 0.7), "metrics", {"acc": 0.5, "f1": 0.7}),
    "map replaced": (lambda r: setattr(r, "config", {"depth": 4}), "config", {"depth": 4}),
}


@pytest.mark.parametrize("first, second", list(itertools.combinations(CHANGES, 2)))
def test_changes_of_other_fields_survive(model, pg_conn, first, second):
    a, b = ModelModel.find(str(model.id)), ModelModel.find(str(model.id))
    (change_a, col_a, want_a), (change_b, col_b, want_b) = CHANGES[first], CHANGES[second]
    before = stored(pg_conn, model.id, "updated_at")[0]
    change_a(a)
    assert a.save() is True
    change_b(b)
    assert b.save() is True
    assert stored(pg_conn, model.id, col_a, col_b) == (want_a, want_b)
    assert getattr(b, col_a) == want_a  # the saved record holds the row as stored
    assert stored(pg_conn, model.id, "updated_at")[0] > before


def test_unchanged_and_saved_fields_are_not_written_again(model, pg_conn):
    a, b = ModelModel.find(str(model.id)), ModelModel.find(str(model.id))
    assert b.update_status("production") is True and b.update_metrics({"acc": 0.6}) is True
    a.status = "development"  # the value it was read with: no change
    a.metrics = {"acc": 0.5}  # a map equal to the one read
    assert a.save() is True and (a.status, a.metrics) == ("production", {"acc": 0.6})
    assert stored(pg_conn, model.id, "status", "metrics") == ("production", {"acc": 0.6})

    # after a save the record's kept state moves: the next save writes only what changed since
    a, b = ModelModel.find(str(model.id)), ModelModel.find(str(model.id))
    assert a.update_status("staging") is True
    assert b.update_status("deprecated") is True
    assert a.update_metrics({"acc": 0.8}) is True
    assert stored(pg_conn, model.id, "status", "metrics") == ("deprecated", {"acc": 0.8})

    # a value of another type is a change, though Python finds it equal
    a = ModelModel.find(str(model.id))
    a.metrics = {"acc": 1}
    assert a.save() and type(stored(pg_conn, model.id, "metrics")[0]["acc"]) is int
    a.metrics = {"acc": 1.0}
    assert a.save() and type(stored(pg_conn, model.id, "metrics")[0]["acc"]) is float


def test_new_records_and_failed_saves(model, pg_conn):
    other = ModelModel(name="n", version="1", tags=["x"], metrics={})  # new: everything given is written
    assert other.save() is True
    assert stored(pg_conn, other.id, "name", "tags", "metrics", "status") == ("n", ["x"], {}, "development")
    a = ModelModel.find(str(model.id))
    a.name, a.status = "n", "staging"
    assert a.save() is False  # name and version taken: nothing written, the changes stay pending
    assert stored(pg_conn, model.id, "status")[0] == "development"
    a.name = "m"
    assert a.save() is True
    assert stored(pg_conn, model.id, "name", "status") == ("m", "staging")


def test_access_changes_are_never_undone(model, pg_conn):
    user = UserModel.create_user("carol", "carol@example.com", "old-password")
    key = user.create_api_key("k")
    uid = str(user.id)

    a, b = UserModel.find(uid), UserModel.find(uid)
    assert a.deactivate() is True
    b.email = "c2@example.com"
    assert b.save() is True and b.is_active is False
    assert ApiKeyModel.find_active_user(key) is None

    stale = UserModel.find(uid)  # read while deactivated
    assert UserModel.find(uid).activate() is True
    assert stale.deactivate() is True  # a record's own operation is written, though its value is as read
    assert UserModel.find(uid).is_active is False
    stale = UserModel.find(uid)
    assert UserModel.find(uid).activate() is True
    assert stale.update_password("old-password") is True  # writes the hash alone
    assert ApiKeyModel.find_active_user(key) is not None
    a, b = UserModel.find(uid), UserModel.find(uid)
    assert a.update_password("new-password") is True
    b.role, b.is_active = "analyst", True  # is_active as read: no change
    assert b.save() is True
    assert UserModel.authenticate("carol", "new-password") is not None
    assert UserModel.authenticate("carol", "old-password") is None
    assert ApiKeyModel.find_active_user(key).role == "analyst"

    k1 = ApiKeyModel.where({"user_id": uid})[0]
    k2 = ApiKeyModel.find(str(k1.id))
    assert k1.revoke() is True
    k2.name = "renamed"
    assert k2.save() is True
    assert ApiKeyModel.find_active(key) is None and ApiKeyModel.find(str(k1.id)).name == "renamed"
