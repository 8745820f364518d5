"""Fixtures for the performance-tracking tests: the pandas/numpy reference
formulas, and an empty trading.portfolio (from the package's migrations)."""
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
            ALTER TABLE trading.portfolio ADD COLUMN IF NOT EXISTS writer_pid INTEGER DEFAULT pg_backend_pid();
            TRUNCATE trading.portfolio;
            """
        )
    return pg_conn
