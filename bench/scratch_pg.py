"""A throw-away PostgreSQL database for the benchmarks that need one (not a benchmark).

The server is found through KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD
(defaults 127.0.0.1, 5432, postgres, empty), as for the tests.
"""
import contextlib
import os
import uuid

import psycopg2


def admin_params():
    return dict(host=os.environ.get("KORVANE_TEST_PG_HOST", "127.0.0.1"),
                port=os.environ.get("KORVANE_TEST_PG_PORT", "5432"),
                user=os.environ.get("KORVANE_TEST_PG_USER", "postgres"),
                password=os.environ.get("KORVANE_TEST_PG_PASSWORD", ""))


@contextlib.contextmanager
def scratch_database():
    """A new database of a random name, dropped at the end (its sessions ended first).

    Yields (name, params, env): the admin connection settings without a database
    name, and the POSTGRES_* settings naming the new database with
    KORVANE_AI_ENABLE_DB=true, for os.environ or a server's environment.
    """
    params = admin_params()
    name = "korvane_bench_" + uuid.uuid4().hex[:10]
    admin = psycopg2.connect(dbname="postgres", **params)
    admin.autocommit = True
    admin.cursor().execute(f'CREATE DATABASE "{name}"')
    env = dict(POSTGRES_HOST=params["host"], POSTGRES_PORT=str(params["port"]), POSTGRES_DB=name,
               POSTGRES_USER=params["user"], POSTGRES_PASSWORD=params["password"], KORVANE_AI_ENABLE_DB="true")
    try:
        yield name, params, env
    finally:
        admin.cursor().execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE datname = %s AND pid <> pg_backend_pid()", (name,))
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


def migrate():
    """Builds the schema of the database the POSTGRES_* settings name with the package's migrations."""
    from korvane_ai.database.schema_evolver import MigrationManager

    m = MigrationManager()
    assert m.migrate(), "migrations failed"
    m.db.close()


def market(conn):
    """Adds the symbol BENCH and the timeframe 1m; their ids as text (symbol, timeframe)."""
    with conn.cursor() as cur:
        cur.execute("INSERT INTO symbols (symbol, name) VALUES ('BENCH', 'Bench') RETURNING id")
        symbol = str(cur.fetchone()[0])
        cur.execute("INSERT INTO timeframes (name, minutes) VALUES ('1m', 1) RETURNING id")
        timeframe = str(cur.fetchone()[0])
    conn.commit()
    return symbol, timeframe
