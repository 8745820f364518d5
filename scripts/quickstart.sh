#!/usr/bin/env bash
# Sets up (as scripts/test.sh does) and runs the quickstart on the shipped sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
cd examples && exec "$PY" quickstart.py "$@"
