"""DatabaseConnection: pooled calls, one transaction each."""
import psycopg2
import pytest

from korvane_ai.database.connection import DatabaseConnection


@pytest.fixture
def db(fresh_db):
    conn = DatabaseConnection(max_connections=2)
    yield conn
    conn.close()


def test_queries_commands_and_transactions(fresh_db, db):
    assert db.pool is None  # constructing never connects
    db.connect()
    assert db.pool is not None
    assert db.execute_command("CREATE TABLE t (id int PRIMARY KEY, v text)") == -1
    assert db.execute_command("INSERT INTO t VALUES (%s, %s), (%s, %s)", (1, "a%", 2, "b")) == 2
    assert db.execute_query("SELECT id, v AS value FROM t ORDER BY id") == [{"id": 1, "value": "a%"},
                                                                          {"id": 2, "value": "b"}]
    assert db.execute_query("SELECT 1 WHERE false") == []
    assert db.execute_query("SELECT '100%' AS p") == [{"p": "100%"}]  # no parameters: no placeholders
    assert db.execute_transaction(["DELETE FROM t WHERE id = 1", ("UPDATE t SET v = %s", ("c",))]) == 2
    with pytest.raises(psycopg2.errors.UniqueViolation):
        db.execute_transaction([("INSERT INTO t VALUES (%s, 'x')", (3,)), "INSERT INTO t VALUES (2, 'dup')"])
    with pytest.raises(psycopg2.errors.UndefinedTable):
        db.execute_command("DELETE FROM nowhere")
    # the failed calls left nothing behind and the pool still serves every connection
    for _ in range(5):
        assert db.execute_query("SELECT id, v FROM t") == [{"id": 2, "v": "c"}]
    assert fresh_db("SELECT id, v FROM t") == [(2, "c")]


def test_settings_and_refusals(fresh_db, monkeypatch):
    monkeypatch.setenv("POSTGRES_PORT", "1")
    with pytest.raises(psycopg2.OperationalError):
        DatabaseConnection().connect()
    explicit = DatabaseConnection(port=int(__import__("os").environ.get("KORVANE_TEST_PG_PORT", "5432")))
    try:
        assert explicit.execute_query("SELECT 1 AS one") == [{"one": 1}]  # connects on first use
    finally:
        explicit.close()
    with pytest.raises(TypeError, match="sql"):
        DatabaseConnection().execute_query(b"SELECT 1")
    with pytest.raises(TypeError, match="statements"):
        DatabaseConnection().execute_transaction("SELECT 1")
    with pytest.raises(ValueError):
        DatabaseConnection(min_connections=3, max_connections=2)
