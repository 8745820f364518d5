"""MigrationManager on a real server: the package's own schema and the mended faults."""
import logging
import os

import pytest

LOGGER = "korvane_ai.database.schema_evolver"

PACKAGE_TABLES = {
    "public": {"users", "api_keys", "models", "brokers", "symbols", "timeframes", "market_data",
               "training_sessions", "backtest_sessions", "prediction_requests", "training_data",
               "training_metrics", "feature_importance", "backtest_trades", "backtest_portfolio",
               "backtest_results", "prediction_results", "prediction_feedback", "migrations"},
    "trading": {"portfolio", "positions", "orders", "backtest_runs"},
    "models": {"model_metadata", "predictions"},
    "api": {"users", "api_keys"},
}


def tables(sql):
    rows = sql("SELECT table_schema, table_name FROM information_schema.tables "
               "WHERE table_schema IN ('public', 'trading', 'models', 'api') AND table_type = 'BASE TABLE'")
    out = {}
    for schema, name in rows:
        out.setdefault(schema, set()).add(name)
    return out


def write(directory, files):
    directory.mkdir(exist_ok=True)
    for name, text in files.items():
        (directory / name).write_text(text)


def test_package_schema_migrates_rolls_back_and_reports(fresh_db, manager_in):
    m = manager_in()
    files = len(m.get_migration_files())
    first = m.status()  # a fresh database: the bookkeeping table is made, nothing fails
    assert files >= 5 and (first["executed_count"], first["pending_count"], first["last_batch"]) == (0, files, 0)
    assert first["rollback_files_available"] == files and first["rollback_files"] == first["pending_migrations"]
    assert m.migrate() is True
    assert tables(fresh_db) == PACKAGE_TABLES
    done = m.status()
    assert (done["executed_count"], done["pending_count"], done["total_count"], done["last_batch"]) == (files, 0, files, 1)
    assert done["executed_migrations"] == first["pending_migrations"]

    assert m.rollback() is True  # the newest
    assert m.status()["pending_migrations"] == [first["pending_migrations"][-1]]
    assert m.rollback_to(first["pending_migrations"][1]) is True
    assert set(tables(fresh_db)) == {"public"} and m.status()["executed_count"] == 2
    assert m.rollback(0) is True  # every one
    assert tables(fresh_db) == {"public": {"migrations"}}
    assert fresh_db("SELECT count(*) FROM pg_proc WHERE proname = 'set_updated_at'") == [(0,)]
    assert m.migrate() is True and m.status()["last_batch"] == 1 and tables(fresh_db) == PACKAGE_TABLES


COLUMN_TYPES = [
    ("public", "users", "id", "uuid"), ("public", "users", "created_at", "timestamp without time zone"),
    ("public", "models", "config", "jsonb"), ("public", "models", "tags", "ARRAY"),
    ("public", "market_data", "close", "double precision"), ("public", "market_data", "volume", "double precision"),
    ("public", "backtest_sessions", "initial_balance", "double precision"),
    ("public", "backtest_sessions", "strategy_config", "jsonb"), ("public", "backtest_sessions", "error_message", "text"),
    ("public", "training_sessions", "error_message", "text"), ("public", "prediction_requests", "error_message", "text"),
    ("public", "prediction_requests", "session_id", "character varying"),
    ("public", "backtest_trades", "session_id", "uuid"), ("trading", "orders", "position_id", "uuid"),
    ("trading", "portfolio", "timestamp", "timestamp without time zone"), ("api", "api_keys", "permissions", "ARRAY"),
    ("models", "predictions", "input_data", "text"),
]


def test_schema_types_defaults_and_uniqueness(fresh_db, manager_in):
    assert manager_in().migrate() is True
    for schema, table, column, kind in COLUMN_TYPES:
        assert fresh_db("SELECT data_type FROM information_schema.columns WHERE table_schema = %s AND "
                        "table_name = %s AND column_name = %s", (schema, table, column)) == [(kind,)], (table, column)
    # every uuid id is made by the database, every created_at/updated_at defaults to now
    missing = fresh_db("""
        SELECT table_schema || '.' || table_name || '.' || column_name FROM information_schema.columns
        WHERE table_schema IN ('public', 'trading', 'models', 'api') AND table_name <> 'migrations'
          AND ((column_name = 'id' AND data_type = 'uuid' AND column_default IS DISTINCT FROM 'gen_random_uuid()')
               OR (column_name IN ('created_at', 'updated_at') AND column_default IS DISTINCT FROM 'now()'))""")
    assert missing == []
    unique = {tuple(r) for r in fresh_db("""
        SELECT n.nspname, t.relname, array_to_string(array_agg(a.attname ORDER BY a.attname), ',')
        FROM pg_index i JOIN pg_class t ON t.oid = i.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace
        JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY(i.indkey)
        WHERE i.indisunique GROUP BY n.nspname, t.relname, i.indexrelid""")}
    for expected in [("public", "users", "username"), ("public", "users", "email"), ("public", "models", "name,version"),
                     ("public", "market_data", "symbol_id,time,timeframe_id"), ("public", "migrations", "migration_name"),
                     ("public", "api_keys", "key_hash"), ("api", "api_keys", "api_key"), ("api", "users", "username")]:
        assert expected in unique, expected
    # updated_at follows an update that does not set it
    fresh_db("INSERT INTO users (username, email, password_hash) VALUES ('u', 'u@x', 'h')")
    fresh_db("UPDATE users SET updated_at = created_at - interval '1 day'")
    fresh_db("UPDATE users SET role = 'admin'")
    assert fresh_db("SELECT updated_at >= created_at FROM users") == [(True,)]


def test_failing_file_leaves_nothing_and_runs_again(fresh_db, manager_in, tmp_path, caplog):
    d = tmp_path / "m"
    write(d, {"migration_1_a.sql": "CREATE TABLE a (x int);",
              "migration_2_b.sql": "CREATE TABLE b (x int);\nINSERT INTO b VALUES (1);\nSELECT * FROM nowhere;",
              "migration_3_c.sql": "CREATE TABLE c (x int);"})
    m = manager_in(d)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert m.migrate() is False
    assert fresh_db("SELECT migration_name, batch FROM migrations") == [("migration_1_a", 1)]
    assert fresh_db("SELECT to_regclass('b'), to_regclass('c')") == [(None, None)]  # b's statements undone
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].startswith("Failed to execute migration migration_2_b: ")
    assert errors[1] == "Migration batch 1 failed at migration_2_b.sql"

    (d / "migration_2_b.sql").write_text("CREATE TABLE b (x int);\nINSERT INTO b VALUES (1);")
    assert m.migrate() is True
    assert fresh_db("SELECT migration_name, batch FROM migrations ORDER BY id") == [
        ("migration_1_a", 1), ("migration_2_b", 2), ("migration_3_c", 2)]
    assert fresh_db("SELECT x FROM b") == [(1,)]


def test_function_file_runs_unchanged(fresh_db, manager_in, tmp_path):
    write(tmp_path, {"migration_1_fn.sql": """
        -- a function whose body holds semicolons, quotes and comment markers
        CREATE FUNCTION greet(who text) RETURNS text LANGUAGE plpgsql AS $body$
        DECLARE
            sep CONSTANT text := '; -- /*';
        BEGIN
            /* block comment inside the body */
            RETURN 'hello' || sep || who || E'\\'s;';
        END;
        $body$;
        CREATE TABLE "odd;name" (v text DEFAULT 'x;y');
        INSERT INTO "odd;name" VALUES (greet('db'));
        """})
    assert manager_in(tmp_path).migrate() is True
    assert fresh_db('SELECT v FROM "odd;name"') == [("hello; -- /*db's;",)]


def test_rollback_file_runs_in_one_transaction(fresh_db, manager_in, tmp_path, caplog):
    write(tmp_path, {"migration_1_a.sql": "CREATE TABLE a (x int); CREATE TABLE a2 (x int);",
                     "migration_1_a_rollback.sql": "DROP TABLE a2; DROP TABLE nowhere;"})
    m = manager_in(tmp_path)
    assert m.migrate() is True
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert m.rollback() is False
    assert caplog.messages[0].startswith("Failed to rollback migration migration_1_a: ")
    assert fresh_db("SELECT to_regclass('a2') IS NOT NULL") == [(True,)]
    assert fresh_db("SELECT migration_name FROM migrations") == [("migration_1_a",)]
    (tmp_path / "migration_1_a_rollback.sql").write_text("DROP TABLE a2; DROP TABLE a;")
    assert m.rollback() is True
    assert fresh_db("SELECT count(*) FROM migrations") == [(0,)]


def test_without_rollback_file_or_drop_list_the_row_stays(fresh_db, manager_in, tmp_path, caplog):
    write(tmp_path, {"migration_1_a.sql": "CREATE TABLE a (x int);"})
    m = manager_in(tmp_path)
    assert m.migrate() is True
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert m.rollback() is False
    assert caplog.messages[-3:] == ["Rollback file not found for migration_1_a",
                                    "No manual rollback defined for migration_1_a",
                                    "Manual rollback failed for migration_1_a"]
    assert fresh_db("SELECT count(*) FROM migrations") == [(1,)]
    # a bare base-schema name falls back to its built-in drop list
    fresh_db("CREATE TABLE orders (x int); CREATE TABLE positions (x int)")
    fresh_db("INSERT INTO migrations (migration_name, batch) VALUES ('005_trading_tables', 2)")
    assert m.rollback() is True
    assert fresh_db("SELECT to_regclass('orders'), to_regclass('positions')") == [(None, None)]
    assert fresh_db("SELECT migration_name FROM migrations") == [("migration_1_a",)]


def test_files_outside_the_directory_and_repeats_are_refused(fresh_db, manager_in, tmp_path, caplog):
    d = tmp_path / "m"
    write(d, {"migration_1_a.sql": "CREATE TABLE a (x int);"})
    (tmp_path / "migration_evil.sql").write_text("CREATE TABLE evil (x int);")
    (d / "migration_9_dir.sql").mkdir()
    os.symlink(tmp_path / "migration_evil.sql", d / "migration_8_link.sql")
    m = manager_in(d)
    assert m.get_migration_files() == ["migration_1_a.sql", "migration_8_link.sql"]  # the directory is no file
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        for bad in ["../migration_evil.sql", str(tmp_path / "migration_evil.sql"), "migration_8_link.sql"]:
            assert m.execute_migration(bad, 1) is False, bad
        assert m.execute_migration("migration_1_a.sql", 1) is True
        assert m.execute_migration("migration_1_a.sql", 2) is False  # already recorded: not run twice
    assert fresh_db("SELECT to_regclass('evil')") == [(None,)]
    assert fresh_db("SELECT migration_name, batch FROM migrations") == [("migration_1_a", 1)]
    assert caplog.messages[-1] == "Failed to execute migration migration_1_a: it is already recorded as executed"


def test_gate_closed(manager_in, tmp_path, monkeypatch, caplog):
    write(tmp_path, {"migration_1_a.sql": "SELECT 1;", "x_rollback.sql": ""})
    m = manager_in(tmp_path)
    monkeypatch.setenv("KORVANE_AI_ENABLE_DB", " true")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert m.migrate() is False and m.rollback() is False
        report = m.status()
    assert "Database not connected, cannot run migrations" in caplog.messages
    assert "Database not connected, cannot rollback migrations" in caplog.messages
    assert report == {"executed_count": 0, "pending_count": 1, "total_count": 1, "last_batch": 0,
                      "executed_migrations": [], "pending_migrations": ["migration_1_a"],
                      "rollback_files_available": 1, "rollback_files": ["x"]}
    with pytest.raises(TypeError, match="steps"):
        m.rollback(True)
    with pytest.raises(TypeError, match="batch"):
        m.execute_migration("migration_1_a.sql", 1.0)


def test_templates(tmp_path, caplog):
    from korvane_ai.database.schema_evolver import MigrationManager

    d = tmp_path / "new" / "dir"
    m = MigrationManager(str(d))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        name = m.create_migration("Add Ünïts", "why")
    text = (d / name).read_text(encoding="utf-8")
    assert name.startswith("migration_") and name.endswith("_Add Ünïts.sql") and len(name) == len("migration_") + 15 + 1 + 9 + 4
    lines = text.split("\n")
    assert len(lines) == 14 and lines[-1] == "" and lines[0] == "-- Migration: Add Ünïts"
    hint = lines[12].removeprefix("-- Don't forget to create a rollback file: ")
    assert len(text) - len("Add Ünïts") - len("why") - len(lines[2]) + len("-- Created: ") - len(hint) == 292
    assert caplog.messages == [f"Created migration file: {name}"]

    rb = m.create_rollback(name[:-4], "undo")
    assert rb == hint
    rtext = (d / rb).read_text(encoding="utf-8")
    rlines = rtext.split("\n")
    assert len(rlines) == 18 and rlines[9] == "-- ROLLBACK " + name[:-4].upper()
    assert rlines[8] == rlines[10] == rlines[14] == rlines[16] == "-- " + "=" * 76
    assert len(rtext) - 2 * len(name[:-4]) - len("undo") - len(rlines[2]) + len("-- Created: ") == 535

    with pytest.raises(FileExistsError):  # an existing file is never overwritten
        m.create_rollback(name[:-4], "again")
    assert (d / rb).read_text(encoding="utf-8") == rtext
    for bad in ["../x", "a/b", "..", "x\\y"]:
        with pytest.raises(ValueError):
            m.create_migration(bad)
        with pytest.raises(ValueError):
            m.create_rollback(bad)
    # A line break would end the comment: the rest would be a statement that migrate() runs.
    for bad_name, bad_description in [("x\nDROP TABLE users;", ""), ("x", "why\nDROP TABLE users;"),
                                      ("x", "a\rb"), ("tab\tname", ""), ("x", "a\u2028b"), ("x\x85", "")]:
        with pytest.raises(ValueError, match="control character"):
            m.create_migration(bad_name, bad_description)
        with pytest.raises(ValueError, match="control character"):
            m.create_rollback(bad_name, bad_description)
    with pytest.raises(TypeError, match="description"):
        m.create_migration("x", None)
    assert sorted(p.name for p in d.iterdir()) == sorted([name, rb])
