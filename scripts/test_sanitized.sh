#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# (CMake option KORVANE_SANITIZE) into build/san and runs the test suite against
# that build's package mirror, build/san/pkg.  Any memory error or undefined
# behaviour in the native code stops the run with a report and a failing exit.
# Arguments go to pytest (paths relative to tests/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PYTHON:-python3}

# The build tools and test dependencies come from scripts/setup.sh (which
# scripts/test.sh runs first); run it here only when they are missing.
if ! "$PY" -c "import pybind11, pytest, numpy" 2>/dev/null || ! command -v cmake >/dev/null \
   || ! command -v ninja >/dev/null; then
  bash scripts/setup.sh
fi

# Object files are cached across clones in other folders: paths below the
# source tree are hashed relative to it (the debug info is mapped the same way).
export CCACHE_BASEDIR="$root"
cmake -S . -B build/san -G Ninja -DKORVANE_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/san
# Before the preload below: the server and its tools are not ours to instrument.
eval "$(bash scripts/ensure_postgres.sh)"

# Python is not instrumented: the runtimes of the compiler that built the
# modules must be loaded before anything else (libasan first).
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/san/CMakeCache.txt)
preload=()
for lib in libasan.so libubsan.so; do
  path=$("${cxx:-g++}" -print-file-name=$lib)
  [ -f "$path" ] || { echo "test_sanitized: $lib not found for ${cxx:-g++} (Debian: libasan8, libubsan1 come with g++)" >&2; exit 1; }
  preload+=("$path")
done
export LD_PRELOAD="${preload[*]}${LD_PRELOAD:+ $LD_PRELOAD}"
# CPython keeps its allocations until exit by design: no leak report.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONPATH="$root/build/san/pkg"

# From tests/ so the source tree never shadows the mirror; make sure it is the
# instrumented build that gets imported.
cd tests
where=$("$PY" -c "import korvane_ai.config as m; print(m.__file__)")
case "$where" in
  "$root/build/san/pkg/"*) ;;
  *) echo "test_sanitized: korvane_ai comes from $where, not build/san/pkg" >&2; exit 1 ;;
esac
exec "$PY" -m pytest -q -rs "$@"
