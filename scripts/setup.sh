#!/usr/bin/env bash
# Installs everything the package, its tests and the quickstart need, from the
# project's own files, then builds and installs the package.  Safe to re-run:
# the CMake build directory is kept, so a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

need_apt=()
# g++ brings the sanitizer runtimes (libasan, libubsan) scripts/test_sanitized.sh preloads.
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/zlib.h ] || need_apt+=(zlib1g-dev)
command -v ccache >/dev/null || need_apt+=(ccache)
# strace's fault injection kills an upload at each step of its commit (tests/storage).
command -v strace >/dev/null || need_apt+=(strace)
command -v pg_ctl >/dev/null || ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1 || need_apt+=(postgresql)
if [ ${#need_apt[@]} -gt 0 ] && command -v apt-get >/dev/null; then
  echo "setup: installing system packages: ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${need_apt[@]}" || echo "setup: warning: could not install ${need_apt[*]}" >&2
fi

# Azurite (the Azure Blob Storage emulator the tests start) from npm, into the
# project-local .tools/ folder, never globally.
if ! command -v node >/dev/null && command -v apt-get >/dev/null; then
  apt-get update -qq || true
  apt-get install -y -qq nodejs npm || echo "setup: warning: could not install node" >&2
fi
if [ ! -f .tools/node_modules/azurite/package.json ]; then
  mkdir -p .tools
  npm install --prefix .tools --no-audit --no-fund --loglevel=error azurite@3
fi

# Build requirements straight from pyproject.toml (listed once there).
mapfile -t build_reqs < <("$PY" - <<'PYEOF'
import tomllib
with open("pyproject.toml", "rb") as fh:
    data = tomllib.load(fh)
for req in data["build-system"]["requires"] + data["project"]["optional-dependencies"]["build"]:
    print(req)
PYEOF
)
"$PY" -m pip install -q "${build_reqs[@]}"

# The package itself with its runtime and test dependencies.  No build
# isolation: the build directory under build/ stays valid between runs.
"$PY" -m pip install -q --no-build-isolation ".[test]"
