#!/usr/bin/env bash
# Makes sure a PostgreSQL server answers for the tests.  Prints the settings to
# export (KORVANE_TEST_PG_*) on stdout.  Order: a server already answering on
# 127.0.0.1:5432; the machine's cluster started by its own tooling; else a
# private throw-away server in a temporary directory on port 55432.
set -uo pipefail
host=127.0.0.1
if pg_isready -q -h "$host" -p 5432 2>/dev/null; then
  echo "export KORVANE_TEST_PG_HOST=$host KORVANE_TEST_PG_PORT=5432"
  exit 0
fi
if command -v pg_ctlcluster >/dev/null && ls /etc/postgresql/*/main >/dev/null 2>&1; then
  ver=$(ls /etc/postgresql | sort -V | tail -n 1)
  pg_ctlcluster --skip-systemctl-redirect "$ver" main start >/dev/null 2>&1 || true
  for _ in $(seq 1 30); do
    pg_isready -q -h "$host" -p 5432 2>/dev/null && { echo "export KORVANE_TEST_PG_HOST=$host KORVANE_TEST_PG_PORT=5432"; exit 0; }
    sleep 1
  done
fi
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] || { echo "ensure_postgres: no PostgreSQL binaries found" >&2; exit 1; }
dir=$(mktemp -d /tmp/korvane-pg.XXXXXX)
owner=postgres
id "$owner" >/dev/null 2>&1 || owner=$(id -un)
chown "$owner" "$dir"
as_owner() { if [ "$(id -un)" = "$owner" ]; then "$@"; else runuser -u "$owner" -- "$@"; fi; }
as_owner "$bindir/initdb" -D "$dir/data" -A trust -U postgres >/dev/null || exit 1
as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
  -o "-c listen_addresses=$host -p 55432 -k $dir -c fsync=off" start >/dev/null || { cat "$dir/log" >&2; exit 1; }
echo "export KORVANE_TEST_PG_HOST=$host KORVANE_TEST_PG_PORT=55432"
