#!/usr/bin/env bash
# Sets up (system packages, dependencies, build, install), makes sure
# PostgreSQL answers, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
eval "$(bash scripts/ensure_postgres.sh)"
# Run from tests/ so the source tree never shadows the installed package.
exec "$PY" -m pytest -q -rs "$@"
