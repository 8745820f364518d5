"""The REST service under load: korvane_ai's app against a minimal FastAPI app
written in plain Python that runs the same SQL through psycopg2.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_routers.py [--requests 200] [--clients 32]

Needs a PostgreSQL server (KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD,
defaults 127.0.0.1, 5432, postgres, empty): a throw-away database is created,
migrated with the package's migrations, seeded (one user with an API key, 60
catalogue models) and dropped.  Peers: fastapi, uvicorn and psycopg2, the
package's own runtime dependencies; nothing else is installed.

Each app runs in its own uvicorn process on 127.0.0.1 (one worker, warning-level
logs).  Load: --clients concurrent clients (threads in 4 client processes, one
keep-alive connection each) send --requests requests each, per scenario:
  * GET /models/{id}
  * GET /models?page=2          (COUNT plus one 20-row page)
  * POST /predictions           with a valid API key: the key (by SHA-256) joined
                                with its user, the model, one INSERT ... RETURNING
  * PATCH /models/{id}/status   by its owner: the key and user, the model, one UPDATE ... RETURNING
  * PUT /models/{id}            the same with description and metrics
The peer: `def` handlers (FastAPI's thread pool), up to 40 pooled connections in
autocommit as the records' are (no BEGIN / COMMIT round trips), the statements
the records issue for the same answer, the same envelopes.
Each measurement is repeated --rounds times, the two apps alternating; the
round with the median throughput is printed: requests per second, p50/p99
latency and the server process's CPU time per request (both apps are bound by
one core's worth of interpreter time, so CPU per request is the figure that a
busy machine disturbs least), and the throughput ratio (target: korvane_ai >=
0.8x the peer, no errors).

Then korvane_ai alone, served by `korvane-serve --workers N` (--workers, default
min(4, cores); 1 skips this part) against one worker, scenario by scenario: the
throughput of each and their ratio.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
import uuid

import psycopg2

from scratch_pg import migrate, scratch_database

HERE = os.path.abspath(__file__)


# ---------------------------------------------------------------- the peer app
def peer_app():
    import datetime
    import decimal
    import hashlib
    from typing import Any, Dict, Optional

    import psycopg2.extras
    from fastapi import Body, FastAPI, Header, HTTPException, Query
    from fastapi.responses import JSONResponse
    from pydantic import BaseModel, Field

    # Connections opened on demand and kept (up to 40, FastAPI's thread pool); psycopg2's own
    # pools close every returned connection beyond minconn, or open all of them up front.
    idle, lock, slots = [], threading.Lock(), threading.BoundedSemaphore(40)

    class Pool:
        @staticmethod
        def getconn():
            slots.acquire()
            with lock:
                if idle:
                    return idle.pop()
            conn = psycopg2.connect(host=os.environ["POSTGRES_HOST"], port=os.environ["POSTGRES_PORT"],
                                    dbname=os.environ["POSTGRES_DB"], user=os.environ["POSTGRES_USER"],
                                    password=os.environ["POSTGRES_PASSWORD"])
            conn.autocommit = True  # each statement its own transaction, as the records run them
            return conn

        @staticmethod
        def putconn(conn):
            with lock:
                idle.append(conn)
            slots.release()

    pool = Pool()
    app = FastAPI()

    def plain(v):
        if isinstance(v, (uuid.UUID, decimal.Decimal)):
            return str(v) if isinstance(v, uuid.UUID) else float(v)
        if isinstance(v, (datetime.datetime, datetime.date)):
            return v.isoformat()
        return v

    def rows(cur):
        names = [c.name for c in cur.description]
        return [{n: plain(v) for n, v in zip(names, r)} for r in cur.fetchall()]

    def run(work):
        conn = pool.getconn()
        try:
            with conn.cursor() as cur:
                return work(cur)
        finally:
            pool.putconn(conn)

    def envelope(data, message, status=200):
        return JSONResponse({"success": True, "message": message, "data": data}, status_code=status)

    @app.get("/models/{model_id}")
    def get_model(model_id: str):
        def work(cur):
            cur.execute("SELECT * FROM models WHERE id = %s ORDER BY created_at, id LIMIT 1", (model_id,))
            return rows(cur)
        found = run(work)
        if not found:
            return JSONResponse({"success": False, "message": "Model not found", "error_code": "NOT_FOUND"}, 404)
        return envelope(found[0], "Model retrieved successfully")

    @app.get("/models")
    def get_models(page: int = Query(1, ge=1), per_page: int = Query(20, ge=1, le=100)):
        def work(cur):
            cur.execute("SELECT COUNT(*) AS n FROM models")
            total = cur.fetchone()[0]
            cur.execute("SELECT * FROM models ORDER BY created_at, id LIMIT %s OFFSET %s",
                        (per_page, (page - 1) * per_page))
            return total, rows(cur)
        total, data = run(work)
        pages = (total + per_page - 1) // per_page
        return JSONResponse({"success": True, "message": "Models retrieved successfully", "data": data,
                             "pagination": {"total": total, "page": page, "per_page": per_page, "total_pages": pages,
                                            "has_next": page < pages, "has_prev": page > 1}})

    class PredictionIn(BaseModel):
        model_id: str = Field(...)
        symbol_id: str = Field(...)
        timeframe_id: str = Field(...)
        input_data: Dict[str, Any] = Field(...)
        config: Optional[Dict[str, Any]] = Field(default_factory=dict)
        priority: str = Field("normal")

    def key_digest(authorization):
        scheme, _, key = authorization.partition(" ")
        if scheme.lower() != "bearer" or not key:
            raise HTTPException(401, "Not authenticated")
        return hashlib.sha256(key.encode()).hexdigest()

    def user_and_model(cur, digest, user_columns, model_id):
        """The key's active user and the model of the id (first of its rows); None where missing."""
        cur.execute(f"SELECT {user_columns} FROM api_keys k JOIN users u ON u.id = k.user_id "
                    "WHERE k.key_hash = %s AND k.is_active AND (k.expires_at IS NULL "
                    "OR k.expires_at > LOCALTIMESTAMP) AND u.is_active LIMIT 1", (digest,))
        users = rows(cur)
        if not users:
            return None, None
        cur.execute("SELECT * FROM models WHERE id = %s ORDER BY created_at, id LIMIT 1", (model_id,))
        models = rows(cur)
        return users[0], models[0] if models else None

    def answer(status, data, ok, message):
        if status == 401:
            raise HTTPException(401, "Authentication failed", headers={"WWW-Authenticate": "Bearer"})
        if status != ok:
            return JSONResponse({"success": False, "message": "refused", "error_code": str(status)}, status)
        return envelope(data, message, ok)

    @app.post("/predictions")
    def create_prediction(body: PredictionIn = Body(...), authorization: str = Header("")):
        digest = key_digest(authorization)

        def work(cur):
            user, model = user_and_model(cur, digest, "u.*", body.model_id)
            if user is None:
                return 401, None
            if model is None:
                return 404, None
            if model["status"] not in ("staging", "production"):
                return 400, None
            cur.execute("INSERT INTO prediction_requests (user_id, model_id, symbol_id, timeframe_id, input_data) "
                        "VALUES (%s, %s, %s, %s, %s) RETURNING *",
                        (user["id"], body.model_id, body.symbol_id.strip(), body.timeframe_id.strip(),
                         psycopg2.extras.Json(body.input_data)))
            return 201, rows(cur)[0]
        return answer(*run(work), 201, "Prediction request created successfully")

    def owned_model_write(model_id, authorization, sets, params):
        """The model routes' writes: the key joined with its user, the model, the owner rule,
        one UPDATE ... RETURNING of the columns the request sets."""
        digest = key_digest(authorization)

        def work(cur):
            user, model = user_and_model(cur, digest, "u.id, u.username, u.role, u.is_active", model_id)
            if user is None:
                return 401, None
            if model is None:
                return 404, None
            if model["created_by"] != user["id"]:
                return 403, None
            cur.execute(f"UPDATE models SET {sets}, updated_at = NOW() WHERE id = %s RETURNING *",
                        (*params, model_id))
            return 200, rows(cur)[0]
        return answer(*run(work), 200, "Model updated successfully")

    class StatusIn(BaseModel):
        status: str = Field(...)

    @app.patch("/models/{model_id}/status")
    def update_model_status(model_id: str, body: StatusIn = Body(...), authorization: str = Header("")):
        if body.status not in ("development", "staging", "production", "deprecated"):
            return JSONResponse({"success": False, "message": "Invalid status", "error_code": "VALIDATION_ERROR"}, 422)
        return owned_model_write(model_id, authorization, "status = %s", (body.status,))

    class ModelUpdateIn(BaseModel):
        description: Optional[str] = None
        metrics: Optional[Dict[str, Any]] = None

    @app.put("/models/{model_id}")
    def update_model(model_id: str, body: ModelUpdateIn = Body(...), authorization: str = Header("")):
        return owned_model_write(model_id, authorization, "description = %s, metrics = %s",
                                 (body.description, psycopg2.extras.Json(body.metrics)))

    return app


# ---------------------------------------------------------------- load clients
def client_process(port, plan, start_at):
    """Threads of one client process; prints a JSON line of latencies and its span."""
    import http.client

    spec = json.loads(plan)
    lat, errors, lock = [], [0], threading.Lock()

    def one_client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine, bad = [], 0
        body = spec["body"].encode() if spec["body"] else None
        while time.time() < start_at:
            time.sleep(0.001)
        for _ in range(spec["requests"]):
            t0 = time.perf_counter()
            try:
                conn.request(spec["method"], spec["path"], body=body, headers=spec["headers"])
                r = conn.getresponse()
                r.read()
                bad += r.status != spec["status"]
            except OSError:
                bad += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            mine.append(time.perf_counter() - t0)
        conn.close()
        with lock:
            lat.extend(mine)
            errors[0] += bad

    threads = [threading.Thread(target=one_client) for _ in range(spec["threads"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"lat": lat, "errors": errors[0], "end": time.time()}))


def load(port, method, path, headers, body, status, clients, requests, processes=4):
    start_at = time.time() + 1.0
    procs = []
    for i in range(processes):
        threads = clients // processes + (i < clients % processes)
        plan = json.dumps({"method": method, "path": path, "headers": headers, "body": body, "status": status,
                           "requests": requests, "threads": threads})
        procs.append(subprocess.Popen([sys.executable, HERE, "--client", str(port), plan, repr(start_at)],
                                      stdout=subprocess.PIPE, text=True))
    lat, errors, end = [], 0, 0.0
    for p in procs:
        out = json.loads(p.communicate()[0])
        lat += out["lat"]
        errors += out["errors"]
        end = max(end, out["end"])
    lat.sort()
    pick = lambda q: 1000 * lat[min(len(lat) - 1, int(q * len(lat)))]
    return {"rps": len(lat) / (end - start_at), "p50": pick(0.50), "p99": pick(0.99), "errors": errors}


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


def measured(proc, port, scenario, clients, requests):
    before = cpu_seconds(proc.pid)
    r = load(port, *scenario, clients, requests)
    r["cpu_ms"] = 1000 * (cpu_seconds(proc.pid) - before) / (clients * requests)
    return r


# ---------------------------------------------------------------- set-up
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, env):
    port = free_port()
    proc = subprocess.Popen([sys.executable] + args(port), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    import http.client
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/models?page=1")
            c.getresponse().read()
            return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("server did not start: " + proc.stderr.read())


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def seed(env):
    os.environ.update(env)
    migrate()
    from korvane_ai.model.account_records import UserModel
    from korvane_ai.model.catalog_records import ModelModel

    user = UserModel.create_user("bench", "bench@example.com", "bench-password")
    key = user.create_api_key("bench")
    ids = []
    for i in range(60):
        m = ModelModel(name=f"model-{i}", version="1.0", type="classification", framework="xgboost",
                       status="production", created_by=user.id, config={"depth": i}, tags=["bench"])
        assert m.save()
        ids.append(str(m.id))
    return key, ids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=200, help="requests per client and scenario")
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1),
                    help="korvane-serve workers measured against one (1: skips that part)")
    a = ap.parse_args()
    with scratch_database() as (_, _, pg_env):
        env = dict(os.environ, **pg_env)
        servers = []
        try:
            key, ids = seed(env)
            servers.append(("korvane_ai", *start(lambda port: [
                "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
                "--port", str(port), "--log-level", "warning"], env)))
            servers.append(("plain FastAPI + psycopg2", *start(lambda port: [HERE, "--peer", str(port)], env)))
            body = json.dumps({"model_id": ids[0], "symbol_id": str(uuid.uuid4()),
                               "timeframe_id": str(uuid.uuid4()), "input_data": {"close": [1.0, 2.0, 3.0]}})
            json_headers = {"Content-Type": "application/json", "Authorization": f"Bearer {key}"}
            scenarios = [("GET /models/{id}", "GET", f"/models/{ids[7]}", {}, None, 200),
                         ("GET /models?page=2", "GET", "/models?page=2", {}, None, 200),
                         ("POST /predictions", "POST", "/predictions", json_headers, body, 201),
                         ("PATCH /models/{id}/status", "PATCH", f"/models/{ids[3]}/status", json_headers,
                          json.dumps({"status": "staging"}), 200),
                         ("PUT /models/{id}", "PUT", f"/models/{ids[5]}", json_headers,
                          json.dumps({"description": "benched", "metrics": {"acc": 0.9}}), 200)]
            print(f"{a.clients} clients x {a.requests} requests per scenario, uvicorn on 127.0.0.1 (1 worker)")
            for label, method, path, headers, payload, status in scenarios:
                scenario = (method, path, headers, payload, status)
                rounds = {server: [] for server, _, _ in servers}
                for server, _, port in servers:  # warm both
                    load(port, *scenario, a.clients, max(5, a.requests // 10))
                for _ in range(a.rounds):
                    for server, proc, port in servers:
                        rounds[server].append(measured(proc, port, scenario, a.clients, a.requests))
                results = {s: sorted(rs, key=lambda r: r["rps"])[len(rs) // 2] for s, rs in rounds.items()}
                for server, r in results.items():
                    print(f"  {label:26s} {server:26s} {r['rps']:8.0f} req/s  p50 {r['p50']:6.1f} ms  "
                          f"p99 {r['p99']:6.1f} ms  cpu {r['cpu_ms']:5.2f} ms/req  errors {r['errors']}")
                ours, peer = results["korvane_ai"]["rps"], results["plain FastAPI + psycopg2"]["rps"]
                print(f"  {label:26s} ratio {ours / peer:.2f}x (target >= 0.8x)")
        finally:
            for _, proc, _ in servers:
                stop(proc)
        multi_worker(env, scenarios, a.workers, a.clients, a.requests, a.rounds)


# ---------------------------------------------------------------- several workers
def spawned_workers(pid):
    found = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as c:
                        found += b"spawn_main" in c.read()
                except OSError:
                    pass
    return found


def multi_worker(env, scenarios, workers, clients, requests, rounds):
    """korvane-serve --workers N against --workers 1 on each scenario: req/s and the ratio.
    One server at a time, so that their connection pools never add up."""
    if workers < 2:
        return
    results = {}
    for n in (1, workers):
        proc, port = start(lambda port: [
            "-c", "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
            "--port", str(port), "--log-level", "warning", "--workers", str(n)], env)
        try:
            deadline = time.monotonic() + 60
            while n > 1 and spawned_workers(proc.pid) < n and time.monotonic() < deadline:
                time.sleep(0.1)
            for label, method, path, headers, payload, status in scenarios:
                scenario = (method, path, headers, payload, status)
                load(port, *scenario, clients, max(5, requests // 10))  # warm every worker
                runs = sorted((load(port, *scenario, clients, requests) for _ in range(rounds)),
                              key=lambda r: r["rps"])
                results[label, n] = runs[len(runs) // 2]
        finally:
            stop(proc)
    print(f"korvane_ai, {workers} workers against 1 ({os.cpu_count()} cores, the clients on the same machine)")
    for label, *_ in scenarios:
        for n in (1, workers):
            r = results[label, n]
            print(f"  {label:26s} {n:2d} worker{'s' if n > 1 else ' '} {r['rps']:8.0f} req/s  "
                  f"p50 {r['p50']:6.1f} ms  p99 {r['p99']:6.1f} ms  errors {r['errors']}")
        print(f"  {label:26s} ratio {results[label, workers]['rps'] / results[label, 1]['rps']:.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_process(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--peer":
        import uvicorn
        uvicorn.run(peer_app(), host="127.0.0.1", port=int(sys.argv[2]), log_level="warning")
    else:
        main()
