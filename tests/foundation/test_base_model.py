"""Record base against a real PostgreSQL table."""
import datetime
import decimal
import json
import logging
import uuid

import pytest

from korvane_ai.model.base_model import BaseModel


class Person(BaseModel):
    table_name = "people"
    primary_key = "id"
    fillable_fields = ["name", "email", "password_hash", "score", "profile", "is_active"]
    hidden_fields = ["password_hash"]

    def __init__(self, **fields):
        super().__init__(**fields)
        if isinstance(fields.get("id"), str):
            self.id = uuid.UUID(fields["id"])


class Tick(BaseModel):
    table_name = "ticks.bars"
    primary_key = None
    fillable_fields = ["time", "symbol", "close"]


@pytest.fixture
def tables(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute(
            """
            CREATE TABLE people (
                id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
                name TEXT NOT NULL,
                email TEXT UNIQUE,
                password_hash TEXT,
                score NUMERIC(12, 4),
                profile JSONB,
                is_active BOOLEAN NOT NULL DEFAULT TRUE,
                created_at TIMESTAMP NOT NULL DEFAULT NOW(),
                updated_at TIMESTAMP NOT NULL DEFAULT NOW()
            );
            CREATE SCHEMA ticks;
            CREATE TABLE ticks.bars (time TIMESTAMP, symbol TEXT, close DOUBLE PRECISION);
            """
        )
    yield pg_conn
    with pg_conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS people; DROP SCHEMA IF EXISTS ticks CASCADE")


def _table_exists(conn, name):
    with conn.cursor() as cur:
        cur.execute("SELECT to_regclass(%s)", (name,))
        return cur.fetchone()[0] is not None


def test_record_lifecycle(tables):
    p = Person(name="Ann", email="ann@example.com", password_hash="h1", score=1.5, profile={"a": [1, 2]})
    assert p.id is None and p.is_active is None  # declared but unset reads None
    assert p.save() is True
    assert isinstance(p.id, uuid.UUID) and p.is_active is True  # refreshed from RETURNING *
    assert isinstance(p.created_at, datetime.datetime) and p.created_at.tzinfo is None
    first_update = p.updated_at

    found = Person.find(str(p.id))
    assert found.name == "Ann" and found.profile == {"a": [1, 2]} and found.score == 1.5
    assert isinstance(found.score, float)

    found.name = "Anna"
    assert found.save() is True
    assert found.updated_at >= first_update
    assert Person.find(p.id).name == "Anna"
    assert Person.count() == 1

    Person(name="Bob", email="bob@example.com", is_active=False).save()
    assert [r.name for r in Person.all()] == ["Anna", "Bob"]
    assert [r.name for r in Person.where({"is_active": False})] == ["Bob"]
    assert Person.where({"name": "Anna", "is_active": False}) == []
    assert Person.where({"email": None}) == []
    assert Person.find_by("email", "bob@example.com").name == "Bob"
    assert Person.find_by("email", "nobody@example.com") is None

    assert found.delete() is True
    assert found.name == "Anna"  # keeps its fields after deletion
    assert Person.find(p.id) is None
    assert found.delete() is False


def test_find_with_malformed_or_missing_key(tables):
    assert Person.find("not-a-uuid") is None
    assert Person.find(None) is None
    assert Person.find(uuid.uuid4()) is None


def test_save_failure_answers_false_and_logs(tables, caplog):
    Person(name="A", email="dup@example.com").save()
    with caplog.at_level(logging.ERROR, logger="korvane_ai.model.base_model"):
        assert Person(name="B", email="dup@example.com").save() is False
    assert "Failed to save Person" in caplog.text
    assert Person.count({"email": "dup@example.com"}) == 1


def test_to_dict_is_json_ready_without_hidden_fields(tables):
    p = Person.create(name="Cy", email="cy@example.com", password_hash="secret-hash", score=decimal.Decimal("2.5"))
    d = Person.find(p.id).to_dict()
    assert "password_hash" not in d
    assert d["id"] == str(p.id) and d["score"] == 2.5
    assert datetime.datetime.fromisoformat(d["created_at"]) == p.created_at
    json.dumps(d)  # every value has a JSON form
    local = Person(name="x", id=str(uuid.uuid4()), profile={"when": datetime.date(2024, 1, 2)})
    assert local.to_dict()["profile"] == {"when": "2024-01-02"}


@pytest.mark.parametrize(
    "bad",
    ["name; DROP TABLE people", 'name" = \'x\'; --', "nonexistent", "people.name"],
)
def test_undeclared_column_names_are_refused(tables, bad):
    with pytest.raises(ValueError):
        Person.where({bad: 1})
    with pytest.raises(ValueError):
        Person.find_by(bad, 1)
    with pytest.raises(ValueError):
        Person.count({bad: 1})
    assert _table_exists(tables, "people")


def test_hostile_values_round_trip_as_data(tables):
    nasty = "O'Brien\"; DROP TABLE people; --"
    p = Person(name=nasty, email="o@example.com", profile={"k": "'; DELETE FROM people; --"})
    assert p.save()
    assert Person.find_by("name", nasty).profile == {"k": "'; DELETE FROM people; --"}
    assert Person.where({"name": nasty})[0].id == p.id
    assert _table_exists(tables, "people")


def test_update_helper_and_hidden_update(tables):
    p = Person.create(name="Dee", email="dee@example.com", password_hash="old")
    assert p.update(password_hash="new", is_active=False) is True
    again = Person.find(p.id)
    assert again.password_hash == "new" and again.is_active is False
    assert again.update(profile=[1, "a"]) and Person.find(p.id).profile == [1, "a"]  # list into JSONB

    # a record built with a key that is not stored yet is inserted under that key
    key = uuid.uuid4()
    fresh = Person(id=str(key), name="Gus", email="gus@example.com")
    assert fresh.save() is True and fresh.id == key
    assert Person.find(str(key).upper()).name == "Gus"


def test_raw_query_and_raw_command(tables):
    Person.create(name="Eve", email="eve@example.com", score=3)
    assert Person.raw_command("UPDATE people SET score = score + %s WHERE name = %s", (1, "Eve")) == 1
    rows = Person.raw_query("SELECT name, score AS s FROM people WHERE name = %s", ("Eve",))
    assert rows == [{"name": "Eve", "s": 4.0}]
    assert Person.raw_query("SELECT 1 AS one WHERE false", ()) == []
    import psycopg2

    with pytest.raises(psycopg2.Error):
        Person.raw_command("UPDATE no_such_table SET x = 1", ())


def test_record_without_primary_key(tables):
    t0 = datetime.datetime(2024, 1, 1, 9, 30)
    bar = Tick(time=t0, symbol="AAPL", close=10.0)
    assert bar.save()
    Tick(time=t0, symbol="MSFT", close=20.0).save()
    (loaded,) = Tick.where({"symbol": "AAPL"})
    assert loaded.time == t0
    loaded.close = 11.0
    assert loaded.save()
    assert sorted((r.symbol, r.close) for r in Tick.all()) == [("AAPL", 11.0), ("MSFT", 20.0)]
    assert loaded.delete()
    assert [r.symbol for r in Tick.all()] == ["MSFT"]
    with pytest.raises(ValueError):
        Tick.find(1)


def test_connection_settings_come_from_the_environment(tables, monkeypatch):
    monkeypatch.setenv("POSTGRES_DB", "korvane_no_such_db")
    import psycopg2

    with pytest.raises(psycopg2.OperationalError):
        Person.all()
    assert Person(name="Z").save() is False


def test_subclass_declarations_and_pickle(tables):
    import pickle

    p = Person.create(name="Fay", email="fay@example.com")
    q = pickle.loads(pickle.dumps(p))
    assert q.id == p.id and q.name == "Fay"
    q.name = "Faye"
    assert q.save() and Person.find(p.id).name == "Faye"
    with pytest.raises(AttributeError):
        p.not_a_column
    with pytest.raises(TypeError):
        Person.where(["name"])


def test_timestamps_are_naive_local_times(tables, monkeypatch):
    import time

    monkeypatch.setenv("TZ", "Asia/Kolkata")  # +05:30, away from the server's zone
    time.tzset()
    try:
        with tables.cursor() as cur:
            cur.execute("ALTER TABLE people ADD COLUMN seen TIMESTAMPTZ DEFAULT NOW()")
        p = Person.create(name="Tz", email="tz@example.com")
        p.name = "Tz2"
        assert p.save()
        now = datetime.datetime.now()
        seen = Person.raw_query("SELECT seen FROM people WHERE id = %s", (str(p.id),))[0]["seen"]
        for value in (p.created_at, p.updated_at, seen):
            assert value.tzinfo is None
            assert abs((now - value).total_seconds()) < 60
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("value", ["plain text", 5, 2.5, True, [1, "a"], {"k": [1, None]}])
def test_json_column_takes_every_json_value(tables, value):
    # prediction inputs may be any JSON value, not only maps and lists
    p = Person(name="J", email=f"j{uuid.uuid4().hex}@example.com", profile=value)
    assert p.save() is True
    assert Person.find(p.id).profile == value
    assert [r.id for r in Person.where({"profile": value})] == [p.id]


def test_values_a_column_cannot_hold_match_nothing(tables):
    Person.create(name="K", email="k@example.com")
    assert Person.where({"id": "tba_ozdn_gx"}) == []
    assert Person.find_by("id", "not-a-uuid") is None
    assert Person.count({"id": "nope"}) == 0


def test_failed_save_log_leaves_out_row_values(tables, caplog):
    # the server's DETAIL line quotes the failing row, hidden columns included
    with caplog.at_level(logging.ERROR, logger="korvane_ai.model.base_model"):
        assert Person(email="nameless@example.com", password_hash="hash-s3cr3t").save() is False
    assert "Failed to save Person" in caplog.text and "not-null" in caplog.text
    assert "s3cr3t" not in caplog.text


class Quote(BaseModel):
    table_name = "quotes"
    primary_key = None
    fillable_fields = ["time", "symbol_id", "timeframe_id", "close", "meta"]


@pytest.fixture
def quotes(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute(
            """
            CREATE TABLE quotes (time TIMESTAMP NOT NULL, symbol_id UUID NOT NULL, timeframe_id UUID NOT NULL,
                                 close NUMERIC(20, 8), meta JSON, UNIQUE (time, symbol_id, timeframe_id))
            """
        )
    yield pg_conn
    with pg_conn.cursor() as cur:
        cur.execute("DROP TABLE quotes")


def test_keyless_record_is_addressed_by_the_tables_unique_key(quotes):
    sym, tf = uuid.uuid4(), uuid.uuid4()
    t0, t1 = datetime.datetime(2024, 1, 1, 9, 30), datetime.datetime(2024, 1, 1, 9, 31)
    for t, c in ((t0, 1.1), (t1, 2.2)):
        assert Quote(time=t, symbol_id=sym, timeframe_id=tf, close=c, meta={"src": "x"}).save()

    # a record built by its caller is new even with a full key: saving inserts, and a taken key
    # fails without touching the stored row
    row = Quote.raw_query("SELECT * FROM quotes WHERE time = %s", (t0,))[0]
    q = Quote(**row)
    q.close = 1.5
    assert q.save() is False
    assert Quote.raw_query("SELECT count(*) AS n FROM quotes", ())[0]["n"] == 2
    assert Quote.where({"time": t0})[0].close == 1.1
    (q,) = Quote.where({"time": t0})  # a loaded one updates its row
    q.close = 1.5
    assert q.save() is True and Quote.where({"time": t0})[0].close == 1.5

    # a loaded record keeps addressing its stored row when its key columns change
    (loaded,) = Quote.where({"time": t1})
    loaded.time = datetime.datetime(2024, 1, 1, 9, 32)
    loaded.meta = {"src": "y"}  # plain json has no equality; it never takes part in the key
    assert loaded.save() is True
    assert sorted(r.time.minute for r in Quote.all()) == [30, 32]

    assert Quote(**row).delete() is True
    assert [r.time.minute for r in Quote.all()] == [32]
    assert Quote(time=t0, close=1.0).delete() is False  # an incomplete key names no row


def test_construction_takes_declared_fields_only(tables):
    victim = Person.create(name="Vic", email="vic@example.com")
    # a caller's map naming internal state, methods or undeclared columns sets none of them
    hostile = {"name": "Eve", "_korvane_stored": True, "_korvane_identity": {}, "save": None,
               "__class__": Tick, "table_name": "ticks.bars", "nonexistent": 1}
    p = Person(**hostile)
    assert type(p) is Person and p.name == "Eve" and vars(p) == {"name": "Eve"}
    p.update(**{"_korvane_stored": False, "to_dict": None, "email": "eve@example.com"})
    assert p.to_dict()["email"] == "eve@example.com"
    assert Person.find(p.id).name == "Eve" and Person.find(victim.id).name == "Vic"

    # a caller-given key inserts: a taken one fails and leaves that row alone, a free one is used
    assert Person(id=str(victim.id), name="Mallory", email="m@example.com").save() is False
    assert (Person.find(victim.id).name, Person.count()) == ("Vic", 2)
    fresh = uuid.uuid4()
    assert Person(id=str(fresh), name="New").save() is True
    assert Person.find(fresh).name == "New"


def test_to_dict_refuses_cycles_and_depth_as_json_does():
    import os
    import subprocess
    import sys

    code = """
import json
from korvane_ai.model.base_model import BaseModel
class Rec(BaseModel):
    table_name = "recs"
    fillable_fields = ["data"]
shared = [1]
print(Rec(data={"a": shared, "b": shared, "t": (shared,)}).to_dict()["data"])
loop = []; loop.append(loop)
own = {}; own["me"] = {"again": own}
deep = []
for _ in range(100000):
    deep = [deep]
for value in (loop, own, deep):
    for convert in (json.dumps, lambda v: Rec(data=v).to_dict()):
        try:
            convert(value)
        except (ValueError, RecursionError) as e:
            print(type(e).__name__, str(e).split(" while")[0])
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "{'a': [1], 'b': [1], 't': [[1]]}"  # a value met twice is no cycle
    assert lines[1:] == ["ValueError Circular reference detected"] * 4 + \
        ["RecursionError maximum recursion depth exceeded"] * 2


def test_where_page_reads_one_page_in_the_order_of_where(tables):
    for i in range(7):
        assert Person(name=f"p{i}", is_active=i % 2 == 0).save()
    everyone, active = Person.all(), Person.where({"is_active": True})
    assert [p.id for p in Person.where_page(None, 3, 3)] == [p.id for p in everyone[3:6]]
    assert [p.id for p in Person.where_page({}, 5, 5)] == [p.id for p in everyone[5:]]
    assert [p.id for p in Person.where_page({"is_active": True}, 2, 1)] == [p.id for p in active[1:3]]
    assert Person.where_page(None, 3, 70) == [] and Person.where_page({"id": "no-uuid"}, 3) == []
    assert Person.count({"is_active": True}) == len(active) == 4
    for limit, offset, error in [(0, 0, ValueError), (1, -1, ValueError), ("3", 0, TypeError), (3, 1.5, TypeError)]:
        with pytest.raises(error):
            Person.where_page(None, limit, offset)
    with pytest.raises(ValueError, match="not a declared column"):
        Person.where_page({"nope": 1}, 3)


class Link(BaseModel):
    table_name = "links"
    fillable_fields = ["owner", "peers"]
    _uuid_fields = ("id", "owner")


def test_uuid_values_in_and_out(tables):
    with tables.cursor() as cur:
        cur.execute("CREATE TABLE links (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), owner UUID, peers UUID[])")
    u, one = uuid.uuid4(), uuid.UUID(int=1)
    # every spelling uuid.UUID reads gives its value; text it refuses raises its ValueError
    for text in [str(u), str(u).upper(), "{%s}" % u, u.urn, u.hex]:
        owner = Link(owner=text).owner
        assert type(owner) is uuid.UUID and owner == u and owner.is_safe is uuid.SafeUUID.unknown
    for bad in [str(u)[:-1] + "g", str(u).replace("-", "_"), ""]:
        with pytest.raises(ValueError):
            Link(owner=bad)
    saved = Link.create(owner=str(u), peers=[u, one])
    got = Link.find(saved.id)
    assert (got.owner, got.peers) == (u, [u, one]) and all(type(v) is uuid.UUID for v in [got.id, got.owner, *got.peers])
    assert [r.id for r in Link.where({"owner": u})] == [saved.id] and Link.where({"owner": one}) == []
    row = Link.raw_query("SELECT %s AS same, %s::text AS text, NULL::uuid AS none, '{}'::uuid[] AS empty", (u, u))[0]
    assert row == {"same": u, "text": str(u), "none": None, "empty": []}
