import uuid

import pytest


@pytest.fixture
def fresh_db(pg_admin_params, monkeypatch):
    """An empty database of its own (no migrations applied), with POSTGRES_* pointing at
    it and database use switched on; answers a function running SQL on it."""
    import psycopg2

    params = pg_admin_params
    name = "korvane_fresh_" + uuid.uuid4().hex[:12]
    admin = psycopg2.connect(dbname="postgres", **params)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    for key, value in dict(POSTGRES_HOST=params["host"], POSTGRES_PORT=str(params["port"]), POSTGRES_DB=name,
                           POSTGRES_USER=params["user"], POSTGRES_PASSWORD=params["password"]).items():
        monkeypatch.setenv(key, value)
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "true")
    conn = psycopg2.connect(dbname=name, **params)
    conn.autocommit = True

    def sql(text, params=None):
        with conn.cursor() as cur:
            cur.execute(text, params)
            return cur.fetchall() if cur.description else None

    try:
        yield sql
    finally:
        conn.close()
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s "
                        "AND pid <> pg_backend_pid()", (name,))
            cur.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


@pytest.fixture
def manager_in(fresh_db):
    """manager_in(directory): a MigrationManager over `directory`, closed after the test."""
    from korvane_ai.database.schema_evolver import MigrationManager

    made = []

    def make(directory=None):
        m = MigrationManager(None if directory is None else str(directory))
        made.append(m)
        return m

    yield make
    for m in made:
        m.db.close()
