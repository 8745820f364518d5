#!/usr/bin/env bash
# Sets up (as scripts/test.sh does) and runs the quickstart on the shipped sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
# The REST step needs a PostgreSQL server: one answering on 127.0.0.1, or one started for the run.
if [ -z "${POSTGRES_HOST:-}" ]; then
  eval "$(bash scripts/ensure_postgres.sh)" || true
  export POSTGRES_HOST=${KORVANE_TEST_PG_HOST:-127.0.0.1} POSTGRES_PORT=${KORVANE_TEST_PG_PORT:-5432}
  export POSTGRES_USER=${POSTGRES_USER:-postgres}
fi
cd examples && exec "$PY" quickstart.py "$@"
