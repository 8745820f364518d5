"""The record base's connection pool."""
import threading

import psycopg2
import pytest

from korvane_ai.model import base_model
from korvane_ai.model.base_model import BaseModel


class Probe(BaseModel):
    table_name = "users"


def backend():
    return Probe.raw_query("SELECT pg_backend_pid() AS pid, current_database() AS db")[0]


def test_connections_are_reused_and_failures_roll_back(pg_env, pg_conn):
    first = backend()
    assert all(backend() == first for _ in range(20))
    with pytest.raises(psycopg2.errors.UndefinedTable):
        Probe.raw_command("INSERT INTO nowhere VALUES (1)")
    with pytest.raises(psycopg2.errors.DivisionByZero):
        Probe.raw_query("SELECT 1 / 0 AS x")
    # the same connection, back in a clean transaction state
    assert backend() == first and Probe.raw_query("SELECT 1 AS one") == [{"one": 1}]
    with pg_conn.cursor() as cur:  # a server that dropped the idle connection: the next call opens another
        cur.execute("SELECT pg_terminate_backend(%s)", (first["pid"],))
    assert backend()["pid"] != first["pid"]
    base_model.close_connections()
    assert Probe.raw_query("SELECT 2 AS two") == [{"two": 2}]


def test_forked_child_opens_its_own_connections(pg_env):
    import os

    parent = backend()["pid"]
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - reported through the pipe
        try:
            mine = [backend()["pid"] for _ in range(3)]
            os.write(write, ",".join(map(str, mine)).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        answer = pipe.read()
    os.waitpid(child, 0)
    seen = set(map(int, answer.split(",")))
    assert len(seen) == 1 and parent not in seen  # one connection of its own, kept between calls
    assert backend()["pid"] == parent  # the parent's connection is untouched and still lent


def test_settings_are_followed(pg_env, fresh_db):
    # fresh_db moved POSTGRES_DB to a new, empty database after pg_env had set the shared one
    assert backend()["db"].startswith("korvane_fresh_")


def test_threads_share_the_pool(pg_env):
    seen, errors = [], []

    def work():
        try:
            for _ in range(10):
                seen.append(Probe.raw_query("SELECT pg_backend_pid() AS pid, pg_sleep(0.002)")[0]["pid"])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(48)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(seen) == 480
    assert 1 < len(set(seen)) <= 40  # never more connections than the pool holds


def test_many_rows_in_one_transaction(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE brokers CASCADE")
    insert = "INSERT INTO brokers (name) VALUES (%s)"
    assert Probe.raw_command_many(insert, [("a",), ("b",)]) == 2
    with pytest.raises(psycopg2.errors.UniqueViolation):
        Probe.raw_command_many(insert, [("c",), ("a",), ("d",)])  # the third row is never written, c undone
    assert Probe.raw_command_many(insert, []) == 0
    assert [r["name"] for r in Probe.raw_query("SELECT name FROM brokers ORDER BY name")] == ["a", "b"]


def test_statements_in_one_transaction(pg_env, pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("TRUNCATE brokers CASCADE")

    def two(cur):
        cur.execute("INSERT INTO brokers (name) VALUES ('x')")
        cur.execute("INSERT INTO brokers (name) VALUES ('y') RETURNING name")
        return cur.fetchone()[0]

    def then_fail(cur):
        cur.execute("INSERT INTO brokers (name) VALUES ('z')")
        raise KeyError("stop")

    assert Probe.in_transaction(two) == "y"
    with pytest.raises(KeyError):
        Probe.in_transaction(then_fail)
    with pytest.raises(TypeError):
        Probe.in_transaction("SELECT 1")
    assert [r["name"] for r in Probe.raw_query("SELECT name FROM brokers ORDER BY name")] == ["x", "y"]


def test_a_transaction_body_runs_once_even_when_its_connection_is_lost(pg_env, pg_conn):
    backend()  # a pooled connection for the body
    calls = []

    def body(cur):
        calls.append(1)  # the caller's own effect, beyond the transaction
        cur.execute("SELECT pg_backend_pid()")
        with pg_conn.cursor() as admin:
            admin.execute("SELECT pg_terminate_backend(%s)", (cur.fetchone()[0],))
        cur.execute("SELECT 1")

    with pytest.raises(psycopg2.OperationalError):
        Probe.in_transaction(body)
    assert calls == [1]
    assert Probe.raw_query("SELECT 1 AS one") == [{"one": 1}]  # the pool goes on with a new connection


class Note(BaseModel):
    table_name = "notes"
    fillable_fields = ["body", "extra"]


def test_kept_column_lists_follow_schema_changes(fresh_db, manager_in, tmp_path):
    fresh_db("CREATE TABLE notes (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), body TEXT)")
    assert Note(body="a").save()  # the table's columns are kept from here on
    # a column added behind the record base's back is written, never left out
    fresh_db("ALTER TABLE notes ADD COLUMN extra TEXT")
    kept = Note(body="b", extra="kept")
    assert kept.save() and Note.find(kept.id).extra == "kept"
    # a dropped one: the refused statement reads the columns again and runs once more
    fresh_db("ALTER TABLE notes DROP COLUMN extra")
    assert Note(body="c", extra="gone").save() is True
    assert [n.body for n in Note.where({"body": "c"})] == ["c"]
    # a migration applied here: text written to the column that became JSON is JSON
    (tmp_path / "migration_1_json.sql").write_text(
        "ALTER TABLE notes ALTER COLUMN body TYPE JSONB USING to_jsonb(body);")
    assert manager_in(tmp_path).migrate() is True
    assert Note(body="plain").save() is True
    assert [n.body for n in Note.where({"body": "plain"})] == ["plain"]
    assert fresh_db("SELECT jsonb_typeof(body) FROM notes WHERE body = '\"plain\"'") == [("string",)]
