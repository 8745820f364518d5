"""Forked children and their parent's database sessions: each process talks only
over connections it opened itself, and a child's end (a normal exit with its exit
handlers, or os._exit) never ends a session of its parent's.

Every scenario runs in a fresh interpreter that forks; a hang fails the test
through the time-out, and the whole process group is killed then."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import uuid

import pytest

PRELUDE = '''
import json, os, sys, threading

def fork(work, how="exit"):
    """Runs work() in a forked child, which reports its answer and ends by `how`
    ("exit": sys.exit, so exit handlers and finalisation run; "_exit": os._exit).
    Answers a function that waits for the child and answers its answer."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(work()).encode())
        os.close(w)
        if how == "exit":
            sys.exit(0)
        os._exit(0)
    os.close(w)

    def wait():
        with os.fdopen(r) as pipe:
            answer = pipe.read()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        return json.loads(answer)
    return wait

def hammer(ask, base, n=500):
    """Failures among n distinct queries: wrong answers and errors."""
    bad = 0
    for i in range(n):
        try:
            bad += ask(base + i) != base + i
        except Exception:
            bad += 1
    return bad
'''


def run_forking(code, timeout=60, **env):
    """Runs `code` after PRELUDE in a new interpreter (the environment passed on, so
    the sanitized stage's preloads reach it); answers the JSON of its last line."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the script and the children it forked
        proc.communicate()
        pytest.fail(f"no answer within {timeout} s: a process hung")
    assert proc.returncode == 0, err
    return json.loads(out.splitlines()[-1])


CLIENTS = {
    "DatabaseConnection": """
        from korvane_ai.database.connection import DatabaseConnection
        db = DatabaseConnection(max_connections=4)
        ask = lambda v: db.execute_query("SELECT %s::int AS v", (v,))[0]["v"]
        backend = lambda: db.execute_query("SELECT pg_backend_pid() AS p")[0]["p"]
        close = db.close
    """,
    "record pool": """
        from korvane_ai.model import base_model
        class Probe(base_model.BaseModel):
            table_name = "users"
        ask = lambda v: Probe.raw_query("SELECT %s::int AS v", (v,))[0]["v"]
        backend = lambda: Probe.raw_query("SELECT pg_backend_pid() AS p")[0]["p"]
        close = base_model.close_connections
    """,
}


@pytest.mark.parametrize("client", CLIENTS)
def test_parent_and_forked_children_never_share_a_connection(pg_env, client):
    answer = run_forking(textwrap.dedent(CLIENTS[client]) + """
first = backend()
# a child hammering the same client at the same time as its parent
child = fork(lambda: [hammer(ask, 1_000_000), backend()])
parent_bad = hammer(ask, 0)
child_bad, child_backend = child()
# a child closing what it inherited, unused, then exiting normally
fork(lambda: close())()
late_bad = hammer(ask, 2_000_000, 100)
print(json.dumps({"parent": parent_bad, "child": child_bad, "late": late_bad,
                  "child's own": child_backend != first, "parent's kept": backend() == first}))
""")
    assert answer == {"parent": 0, "child": 0, "late": 0, "child's own": True, "parent's kept": True}


def test_children_ending_while_parent_threads_write(pg_env):
    app = "korvane-fork-" + uuid.uuid4().hex[:8]
    answer = run_forking("""
import time

import psycopg2
from korvane_ai.model.base_model import BaseModel

class Probe(BaseModel):
    table_name = "users"

env = os.environ
admin = psycopg2.connect(host=env["POSTGRES_HOST"], port=env["POSTGRES_PORT"], dbname=env["POSTGRES_DB"],
                         user=env["POSTGRES_USER"], password=env["POSTGRES_PASSWORD"], application_name="admin")
admin.autocommit = True

def sql(text, params=None):
    with admin.cursor() as cur:
        cur.execute(text, params)
        return cur.fetchall() if cur.description else None

def backends():  # the parent's sessions (PGAPPNAME names them)
    return sorted(r[0] for r in sql("SELECT pid FROM pg_stat_activity WHERE application_name = %s",
                                    (env["PGAPPNAME"],)))

table = "fork_writes_%d" % os.getpid()
sql("CREATE TABLE %s (n int)" % table)
# 16 pooled connections, all lent at once, then idle
gate = threading.Barrier(16)
warm = [threading.Thread(target=Probe.in_transaction, args=(lambda cur: gate.wait(20),)) for _ in range(16)]
for t in warm: t.start()
for t in warm: t.join()
before = backends()

stop, failures, written = threading.Event(), [], [0] * 16

def writer(k):
    i = 0
    while i < 40 or not stop.is_set():
        try:
            Probe.raw_command("INSERT INTO %s (n) VALUES (%%s)" % table, (k * 1_000_000 + i,))
            written[k] += 1
        except Exception as exc:
            failures.append(repr(exc))
        i += 1
        time.sleep(0.002)  # between requests: the connection waits in the pool

def own_query():  # a child with a session of its own, closed at its exit
    os.environ["PGAPPNAME"] = "child"
    return Probe.raw_query("SELECT 7 AS n")[0]["n"]

threads = [threading.Thread(target=writer, args=(k,)) for k in range(16)]
for t in threads: t.start()
answers = []
for round in range(30):
    work, how = [(lambda: None, "exit"), (lambda: None, "_exit"), (own_query, "exit")][round % 3]
    answers.append(fork(work, how)())
stop.set()
for t in threads: t.join()
rows = sql("SELECT count(*), count(DISTINCT n) FROM %s" % table)[0]
after = backends()
sql("DROP TABLE %s" % table)
print(json.dumps({"failures": failures[:3], "rows": list(rows), "written": sum(written),
                  "sessions": [len(before), before == after], "children": answers[2::3]}))
""", PGAPPNAME=app)
    written = answer.pop("written")
    assert written >= 640
    assert answer == {"failures": [], "rows": [written, written], "sessions": [16, True], "children": [7] * 10}


def test_a_transaction_body_that_forks_goes_on_only_in_the_parent(pg_env):
    # The child returns from the body holding its parent's connection: it commits
    # nothing on it and closes nothing, and the parent's transaction goes on.
    answer = run_forking("""
from korvane_ai.model.base_model import BaseModel

class Probe(BaseModel):
    table_name = "users"

table = "fork_body_%d" % os.getpid()
Probe.raw_command("CREATE TABLE %s (n int)" % table)
parent = os.getpid()

def body(cur):
    cur.execute("INSERT INTO %s VALUES (1)" % table)
    child = os.fork()
    if child == 0:
        return "child"
    _, status = os.waitpid(child, 0)
    cur.execute("INSERT INTO %s VALUES (2)" % table)
    return ["parent", os.waitstatus_to_exitcode(status)]

try:
    outcome = Probe.in_transaction(body)
except Exception as exc:
    outcome = type(exc).__name__
if os.getpid() != parent:
    sys.exit({"InterfaceError": 7}.get(outcome, 1))  # a normal exit, whose hooks run
rows = [r["n"] for r in Probe.raw_query("SELECT n FROM %s ORDER BY n" % table)]
Probe.raw_command("DROP TABLE %s" % table)
print(json.dumps({"parent": outcome, "rows": rows}))
""")
    assert answer == {"parent": ["parent", 7], "rows": [1, 2]}
