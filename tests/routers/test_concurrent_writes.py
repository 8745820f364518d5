"""Write routes that change different fields of one model or one user, sent at
the same time to korvane-serve: both changes stand, and a deactivation or a new
password is never undone by an edit of other fields.  The server reaches the
database through a relay that can hold the answer to the administrator's read,
so the other write lands between that read and the administrator's save."""
import os
import threading

import httpx
import pytest

from .conftest import Served

PAIRS = 30
HELD_ROUNDS = 5  # rounds with the administrator's read held
TIMEOUT = 120  # seconds a request may take on a loaded machine; a hang fails the test


@pytest.fixture
def relayed(service_db, db_relay, tmp_path):
    """korvane-serve whose connections go through db_relay: (url, relay)."""
    served = Served(dict(os.environ, POSTGRES_PORT=str(db_relay.port)), tmp_path / "server.log")
    try:
        yield served.url, db_relay
    finally:
        db_relay.release()
        served.stop()


def call(url, method, path, headers, body=None):
    return httpx.request(method, url + path, json=body, headers=headers, timeout=TIMEOUT)


def at_once(*calls):
    """Run the calls on threads released together; their answers, in order."""
    start = threading.Barrier(len(calls))
    out = [None] * len(calls)

    def run(i, fn):
        try:
            start.wait(TIMEOUT)
            out[i] = fn()
        except Exception as exc:  # reported below, with the others' answers
            out[i] = exc

    threads = [threading.Thread(target=run, args=(i, fn), daemon=True) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    assert not any(t.is_alive() for t in threads), "a request did not come back"
    for r in out:
        assert isinstance(r, httpx.Response), r
    return out


def row(pg_conn, table, id_, *columns):
    with pg_conn.cursor() as cur:
        cur.execute(f"SELECT {', '.join(columns)} FROM {table} WHERE id = %s", (id_,))
        return cur.fetchone()


STATUSES = ["development", "staging", "production", "deprecated"]
# A model write per round i: (method, path suffix, body, the column it sets, the value it leaves)
MODEL_WRITES = {
    "status": lambda i: ("PATCH", "/status", {"status": STATUSES[i % 4]}, "status", STATUSES[i % 4]),
    "metrics": lambda i: ("PATCH", "/metrics", {"metrics": {"round": i}}, "metrics", {"round": i}),
    "update": lambda i: ("PUT", "", {"description": f"round {i}"}, "description", f"round {i}"),
}


@pytest.mark.parametrize("first, second", [("status", "metrics"), ("status", "update"), ("metrics", "update")])
def test_model_writes_of_different_fields(relayed, alice, pg_conn, first, second):
    url, _ = relayed
    r = call(url, "POST", "/models", alice.headers, {"name": "m", "version": "1", "type": "t", "framework": "f"})
    assert r.status_code == 201, r.text
    model_id = r.json()["data"]["id"]
    lost = []
    for i in range(PAIRS):
        writes = [MODEL_WRITES[first](i), MODEL_WRITES[second](i)]
        answers = at_once(*[lambda w=w: call(url, w[0], f"/models/{model_id}{w[1]}", alice.headers, w[2])
                            for w in writes])
        assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
        got = row(pg_conn, "models", model_id, writes[0][3], writes[1][3])
        if got != (writes[0][4], writes[1][4]):
            lost.append((i, got))
    assert lost == []


def test_user_writes_of_different_fields(relayed, accounts, pg_conn):
    url, _ = relayed
    carol, root, ops = accounts("carol"), accounts("root", "admin"), accounts("ops", "admin")
    wrong = []
    for i in range(PAIRS):
        # an administrator switches the account off (even rounds) or on, another changes its address
        switch = "deactivate" if i % 2 == 0 else "activate"
        email = f"carol{i}@example.com"
        answers = at_once(lambda: call(url, "PUT", f"/users/{carol.id}/{switch}", root.headers),
                          lambda: call(url, "PUT", f"/users/{carol.id}", ops.headers, {"email": email}))
        assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
        active = i % 2 == 1
        me = call(url, "GET", "/users/profile/me", carol.headers).status_code
        got = (row(pg_conn, "users", carol.id, "is_active", "email"), me)
        if got != ((active, email), 200 if active else 401):
            wrong.append((i, got))
    assert wrong == []


def test_password_and_edit_by_an_administrator(relayed, accounts, pg_conn):
    url, _ = relayed
    carol, root = accounts("carol"), accounts("root", "admin")
    password = "pw-carol"
    roles = ["analyst", "user"]
    lost = []
    for i in range(PAIRS):
        old_hash, = row(pg_conn, "users", carol.id, "password_hash")
        fresh = f"password-{i}"
        body = {"current_password": password, "new_password": fresh}
        edit = {"email": f"carol{i}@example.com", "role": roles[i % 2]}
        answers = at_once(lambda: call(url, "PUT", f"/users/{carol.id}/password", carol.headers, body),
                          lambda: call(url, "PUT", f"/users/{carol.id}", root.headers, edit))
        assert [a.status_code for a in answers] == [200, 200], [a.text for a in answers]
        password = fresh
        got = row(pg_conn, "users", carol.id, "password_hash", "email", "role")
        if got[0] == old_hash or got[1:] != (edit["email"], edit["role"]):
            lost.append(i)
    assert lost == []
    login = {"username": "carol", "password": password}
    assert call(url, "POST", "/users/auth/login", {}, login).status_code == 200


def held_edit(url, relay, admin, user_id, edit, meanwhile):
    """The administrator's edit of the user, its read of the user held in the relay while
    `meanwhile()` runs to its end; both answers."""
    relay.hold_reply(b"SELECT", user_id.encode())
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("edit", call(url, "PUT", f"/users/{user_id}", admin.headers, edit)),
                         daemon=True)
    t.start()
    try:
        assert relay.reply_held.wait(TIMEOUT), "the administrator's read never reached the database"
        other = meanwhile()
    finally:
        relay.release()
    t.join(TIMEOUT * 2)
    assert not t.is_alive() and "edit" in out, "the administrator's edit did not come back"
    return out["edit"], other


def test_deactivation_between_an_edits_read_and_save(relayed, accounts, pg_conn):
    url, relay = relayed
    carol, root, ops = accounts("carol"), accounts("root", "admin"), accounts("ops", "admin")
    for i in range(HELD_ROUNDS):
        email = f"carol{i}@example.com"
        edit, off = held_edit(url, relay, ops, carol.id, {"email": email},
                              lambda: call(url, "PUT", f"/users/{carol.id}/deactivate", root.headers))
        assert (edit.status_code, off.status_code) == (200, 200), (edit.text, off.text)
        assert row(pg_conn, "users", carol.id, "is_active", "email") == (False, email)
        assert call(url, "GET", "/users/profile/me", carol.headers).status_code == 401
        assert call(url, "PUT", f"/users/{carol.id}/activate", root.headers).status_code == 200


def test_password_between_an_edits_read_and_save(relayed, accounts, pg_conn):
    url, relay = relayed
    carol, root = accounts("carol"), accounts("root", "admin")
    password = "pw-carol"
    for i in range(HELD_ROUNDS):
        fresh = f"password-{i}"
        body = {"current_password": password, "new_password": fresh}
        edit, changed = held_edit(url, relay, root, carol.id, {"email": f"carol{i}@example.com"},
                                  lambda: call(url, "PUT", f"/users/{carol.id}/password", carol.headers, body))
        assert (edit.status_code, changed.status_code) == (200, 200), (edit.text, changed.text)
        login = lambda pw: call(url, "POST", "/users/auth/login", {}, {"username": "carol", "password": pw})
        assert (login(fresh).status_code, login(password).status_code) == (200, 401)
        password = fresh
