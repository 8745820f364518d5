"""A bounded property-based run of schemathesis over the application served by
uvicorn on the migrated test database: every operation of the published
schema, with valid and schema-breaking requests and an administrator's API
key.  No answer may be a server error, and every answer must match the schema.

One worker, in this process: several trip a race in hypothesis's source
parsing on CPython 3.11 that is no fault of the application."""
import pytest
import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis.checks import not_a_server_error
from schemathesis.specs.openapi.checks import (
    content_type_conformance, response_schema_conformance, status_code_conformance)

schema = schemathesis.pytest.from_fixture("served_schema")
CHECKS = [not_a_server_error, status_code_conformance, content_type_conformance, response_schema_conformance]


@pytest.fixture
def served_schema(server):
    config = schemathesis.Config()
    config.projects.default.generation.update(max_examples=25, deterministic=True, database="none")
    return schemathesis.openapi.from_url(server + "/openapi.json", config=config)


@pytest.fixture
def fuzz_key(accounts):
    return accounts("fuzzer", "admin").headers


@schema.parametrize()
@settings(max_examples=25, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
def test_served_api(case, fuzz_key):
    case.call_and_validate(headers=fuzz_key, checks=CHECKS)
