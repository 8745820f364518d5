"""Shared fixtures: a private PostgreSQL database per test run.

The server is found through KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD
(defaults: 127.0.0.1, 5432, postgres, empty).  A database with a random name
is created for the run and dropped at the end, so tests never touch a user's
data; while the fixture is active the POSTGRES_* variables point at it.
"""
import os
import uuid

import pytest


def _admin_params():
    return dict(
        host=os.environ.get("KORVANE_TEST_PG_HOST", "127.0.0.1"),
        port=os.environ.get("KORVANE_TEST_PG_PORT", "5432"),
        user=os.environ.get("KORVANE_TEST_PG_USER", "postgres"),
        password=os.environ.get("KORVANE_TEST_PG_PASSWORD", ""),
    )


@pytest.fixture(scope="session")
def pg_database():
    """Create a throw-away database; yields its connection settings."""
    psycopg2 = pytest.importorskip("psycopg2")
    params = _admin_params()
    name = "korvane_test_" + uuid.uuid4().hex[:12]
    try:
        admin = psycopg2.connect(dbname="postgres", **params)
    except psycopg2.OperationalError as exc:  # pragma: no cover - environment
        pytest.fail(f"no PostgreSQL server answers for the tests: {exc}")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    settings = dict(
        POSTGRES_HOST=params["host"],
        POSTGRES_PORT=str(params["port"]),
        POSTGRES_DB=name,
        POSTGRES_USER=params["user"],
        POSTGRES_PASSWORD=params["password"],
    )
    try:
        yield settings
    finally:
        with admin.cursor() as cur:
            cur.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = %s AND pid <> pg_backend_pid()",
                (name,),
            )
            cur.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


@pytest.fixture
def pg_env(pg_database, monkeypatch):
    """POSTGRES_* point at the test database and database use is switched on."""
    for key, value in pg_database.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "true")
    return pg_database


@pytest.fixture
def pg_conn(pg_database):
    """A psycopg2 connection to the test database (autocommit)."""
    import psycopg2

    conn = psycopg2.connect(
        host=pg_database["POSTGRES_HOST"],
        port=pg_database["POSTGRES_PORT"],
        dbname=pg_database["POSTGRES_DB"],
        user=pg_database["POSTGRES_USER"],
        password=pg_database["POSTGRES_PASSWORD"],
    )
    conn.autocommit = True
    try:
        yield conn
    finally:
        conn.close()


MODELS_SCHEMA = """
CREATE SCHEMA IF NOT EXISTS models;
DROP TABLE IF EXISTS models.model_metadata, models.predictions;
CREATE TABLE models.model_metadata (
    model_id TEXT PRIMARY KEY, model_name TEXT, model_type TEXT, version TEXT,
    parameters JSONB, metrics JSONB, status TEXT);
CREATE TABLE models.predictions (
    prediction_id TEXT PRIMARY KEY, model_id TEXT, symbol TEXT, prediction_type TEXT,
    prediction_value DOUBLE PRECISION, confidence DOUBLE PRECISION, input_data TEXT,
    created_at TIMESTAMP);
"""


@pytest.fixture
def models_db(pg_env, pg_conn):
    """Database use on, with fresh, empty models.model_metadata and models.predictions
    tables in the test database; answers the connection."""
    with pg_conn.cursor() as cur:
        cur.execute(MODELS_SCHEMA)
    return pg_conn
