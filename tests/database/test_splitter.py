"""Statement splitting of migration and rollback files."""
import pytest

from korvane_ai.database.schema_evolver import MigrationManager

FUNCTION = """CREATE FUNCTION f() RETURNS text LANGUAGE plpgsql AS $fn$
BEGIN
    -- a comment inside the body stays
    RETURN 'a;b' || $q$; -- not a comment$q$;
END;
$fn$;"""

CASES = [
    # two statements, parenthesised lists, semicolons kept, line feeds gone
    ("CREATE TABLE t (a int, b int);\nINSERT INTO t VALUES (1, 2);\n",
     ["CREATE TABLE t (a int, b int);", "INSERT INTO t VALUES (1, 2);"]),
    ("INSERT INTO t VALUES ('a;b'); SELECT 1", ["INSERT INTO t VALUES ('a;b');", "SELECT 1"]),
    ("SELECT 'it''s; -- not /* a */ comment';", ["SELECT 'it''s; -- not /* a */ comment';"]),
    ("SELECT E'it\\'s; (' ; SELECT 2;", ["SELECT E'it\\'s; (' ;", "SELECT 2;"]),
    ("SELECT 'a\\'; SELECT 2;", ["SELECT 'a\\';", "SELECT 2;"]),  # standard strings: backslash is text
    ('CREATE TABLE "a;--b" (x int); SELECT 1;', ['CREATE TABLE "a;--b" (x int);', "SELECT 1;"]),
    (FUNCTION + "\nSELECT f();", [FUNCTION, "SELECT f();"]),
    ("DO $$ BEGIN PERFORM 1; END $$; SELECT 2;", ["DO $$ BEGIN PERFORM 1; END $$;", "SELECT 2;"]),
    ("PREPARE p AS SELECT $1; SELECT a$b$c; SELECT 3", ["PREPARE p AS SELECT $1;", "SELECT a$b$c;", "SELECT 3"]),
    ("-- head; comment\nSELECT 1; /* x; */ SELECT 2;\n-- tail", ["SELECT 1;", "SELECT 2;"]),
    ("/* a /* nested; */ still comment; */ SELECT 1;", ["SELECT 1;"]),
    ("SELECT 1/*c*/FROM t;", ["SELECT 1 FROM t;"]),
    ("SELECT (1; 2); SELECT 3", ["SELECT (1; 2);", "SELECT 3"]),
    (";;", [";", ";"]),
    ("SELECT 1;   \n\t", ["SELECT 1;"]),
    ("", []),
]


@pytest.mark.parametrize("script, expected", CASES)
def test_split(script, expected):
    assert MigrationManager()._split_sql_statements(script) == expected


def test_split_refuses_non_text():
    with pytest.raises(TypeError, match="sql_content"):
        MigrationManager()._split_sql_statements(b"SELECT 1;")
