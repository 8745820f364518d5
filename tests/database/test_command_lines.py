"""The command lines korvane-migrate and korvane-create-admin: usage answers and the database they need."""
import json
import socket

import pytest

from korvane_ai.database.schema_evolver import main as migrate
from korvane_ai.utils.credential_registry import main as create_admin


@pytest.mark.parametrize("main, argv, status, stream, text", [
    (migrate, ["--help"], 0, "out", "rollback-to"),
    (migrate, ["rollback", "--help"], 0, "out", "--all       undo every applied migration"),
    (create_admin, ["--help"], 0, "out", "KORVANE_AI_ADMIN_PASSWORD"),
    (migrate, ["rollback", "two"], 2, "err", "argument STEPS: invalid steps value: 'two' (a whole number of at least 1"),
    (migrate, ["rollback", "2", "--all"], 2, "err", "argument --all: not allowed with argument STEPS"),
    (migrate, ["sideways"], 2, "err", "invalid choice: 'sideways'"),
    (migrate, ["status", "now"], 2, "err", "unrecognized arguments: now"),
    (create_admin, ["--force"], 2, "err", "unrecognized arguments: --force"),
])
def test_usage(capsys, main, argv, status, stream, text):
    assert main(argv) == status
    got = capsys.readouterr()
    assert text in getattr(got, stream), got


def test_no_database_is_no_empty_status(monkeypatch, capsys):
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "false")
    assert migrate(["status"]) == 1
    got = capsys.readouterr()
    assert (got.out, got.err) == ("", "korvane-migrate: database use is switched off: set KORVANE_AI_ENABLE_DB=true\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once closed
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", "true")
    monkeypatch.setenv("POSTGRES_HOST", "127.0.0.1")
    monkeypatch.setenv("POSTGRES_PORT", str(port))
    for argv in [["status"], []]:
        assert migrate(argv) == 1
        got = capsys.readouterr()
        assert got.out == "" and got.err.startswith("korvane-migrate: could not connect to the database: ")
        assert got.err.count("\n") == 1


def test_migrate_status_and_rollback(fresh_db, capsys):
    def status():
        assert migrate(["status"]) == 0
        return json.loads(capsys.readouterr().out)

    assert status()["executed_count"] == 0
    assert migrate([]) == 0
    applied = status()
    assert applied["pending_count"] == 0 and applied["executed_count"] > 1
    assert migrate(["rollback"]) == 0
    assert status()["pending_migrations"] == applied["executed_migrations"][-1:]


STEPS_REFUSED = "(a whole number of at least 1; --all undoes every migration)"


def test_rollback_steps_below_one_undo_nothing_and_all_is_asked_in_words(fresh_db, capsys):
    def recorded():
        return [row[0] for row in fresh_db("SELECT migration_name FROM migrations ORDER BY batch, id")]

    assert migrate([]) == 0
    applied = recorded()
    assert len(applied) > 3
    capsys.readouterr()
    # alembic's "one back" and other counts below 1 never reach the library, whose 0 or less means all
    for steps in ["-1", "0", "-3", "1.5"]:
        assert migrate(["rollback", steps]) == 2
        err = capsys.readouterr().err
        assert err.splitlines()[-1] == (f"korvane-migrate rollback: error: argument STEPS: invalid steps value: "
                                        f"'{steps}' {STEPS_REFUSED}"), err
        assert recorded() == applied
    assert migrate(["rollback", "--all", "1"]) == 2 and recorded() == applied

    assert migrate(["rollback"]) == 0 and recorded() == applied[:-1]
    assert migrate(["rollback", "2"]) == 0 and recorded() == applied[:-3]
    assert migrate(["rollback", "--all"]) == 0 and recorded() == []
    assert fresh_db("SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema') "
                    "AND tablename <> 'migrations'") == [(0,)]
