"""Fixtures for the performance-tracking tests: the pandas/numpy reference
formulas, and a trading.portfolio table in the test database."""
import importlib.util
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def ref():
    spec = importlib.util.spec_from_file_location("perf_reference", Path(__file__).with_name("reference.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def portfolio_db(pg_env, pg_conn):
    """Database use on, an empty trading.portfolio; rows record the server process
    that wrote them (so a test can tell whether connections were reused)."""
    with pg_conn.cursor() as cur:
        cur.execute(
            """
            CREATE SCHEMA IF NOT EXISTS trading;
            CREATE TABLE IF NOT EXISTS trading.portfolio (
                id BIGSERIAL PRIMARY KEY, balance DOUBLE PRECISION, equity DOUBLE PRECISION,
                margin DOUBLE PRECISION, free_margin DOUBLE PRECISION, timestamp TIMESTAMP);
            ALTER TABLE trading.portfolio ADD COLUMN IF NOT EXISTS writer_pid INTEGER DEFAULT pg_backend_pid();
            TRUNCATE trading.portfolio;
            """
        )
    return pg_conn
