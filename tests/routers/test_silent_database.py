"""korvane-serve while its database goes silent (a relay the test controls accepts
connections and never answers): keyed routes answer 503 within the connect
timeout, as when the database refuses, and answer normally once it is back.  A
creation or registration whose answer the relay drops after the commit is a failure,
not a conflict."""
import concurrent.futures
import os
import threading
import time
import uuid

import httpx

from .conftest import Served


def test_keyed_routes_answer_503_while_the_database_is_silent(service_db, db_relay, alice, tmp_path):
    env = dict(os.environ, POSTGRES_PORT=str(db_relay.port), KORVANE_AI_DB_CONNECT_TIMEOUT="2")
    served = Served(env, tmp_path / "server.log")
    model = {"name": "m", "version": "1", "type": "classification", "framework": "xgboost"}
    requests = [("GET", "/users/profile/me", {}), ("POST", "/models", {"json": model})] * 10
    start = threading.Barrier(len(requests))

    def send(request):
        method, path, kw = request
        start.wait()
        try:
            r = httpx.request(method, served.url + path, headers=alice.headers, timeout=30, **kw)
            return r.status_code, r.json()
        except httpx.TransportError as e:
            return repr(e)

    try:
        with httpx.Client(base_url=served.url, headers=alice.headers, timeout=10) as http:
            assert http.get("/users/profile/me").status_code == 200  # the pool now holds a connection
            db_relay.silent()
            began = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
                answers = list(pool.map(send, requests))
            seconds = time.monotonic() - began
            assert answers == [(503, {"detail": "Authentication unavailable"})] * len(requests), served.log()[-4000:]
            assert seconds < 10, seconds
            db_relay.forward()
            assert http.get("/users/profile/me").json()["data"]["id"] == alice.id
            assert http.post("/models", json=model).status_code == 201
        assert served.proc.poll() is None, served.log()
    finally:
        served.stop()


def test_a_lost_reply_is_a_failure_not_a_conflict(service_db, db_relay, alice, tmp_path):
    # The database commits a creation and the connection is then cut before the answer arrives.
    served = Served(dict(os.environ, POSTGRES_PORT=str(db_relay.port)), tmp_path / "server.log")
    model = {"name": "m", "version": "1", "type": "classification", "framework": "xgboost", "status": "production"}

    def stored(sql):
        with service_db.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall()

    try:
        with httpx.Client(base_url=served.url, headers=alice.headers, timeout=30) as http:
            db_relay.lose_reply(b"INSERT INTO")
            r = http.post("/models", json=model)
            assert (r.status_code, r.json()) == (500, {"success": False, "message": "Failed to create model",
                                                       "error_code": "INTERNAL_ERROR"}), served.log()[-4000:]
            assert db_relay.reply_lost.is_set()
            [(model_id,)] = stored("SELECT id::text FROM models")  # written once
            assert http.post("/models", json=model).json()["error_code"] == "MODEL_EXISTS"

            db_relay.lose_reply(b"INSERT INTO")
            account = {"username": "lost", "email": "lost@example.com", "password": "secret-1"}
            r = http.post("/users/auth/register", json=account)
            assert (r.status_code, r.json()) == (500, {"success": False, "message": "Failed to create user account",
                                                       "error_code": "INTERNAL_ERROR"}), served.log()[-4000:]
            assert stored("SELECT username FROM users WHERE email = 'lost@example.com'") == [("lost",)]
            assert http.post("/users/auth/register", json=account).json()["error_code"] == "USERNAME_EXISTS"

            db_relay.lose_reply(b"INSERT INTO")
            request = {"model_id": model_id, "symbol_id": str(uuid.uuid4()), "timeframe_id": str(uuid.uuid4()),
                       "input_data": {}}
            r = http.post("/predictions", json=request)
            assert (r.status_code, r.json()["message"]) == (500, "Failed to create prediction request")
            assert stored("SELECT model_id::text FROM prediction_requests") == [(model_id,)]

            # two creations of one name and version at once: both pass the lookup, one is refused
            service_db.autocommit = False
            service_db.cursor().execute("LOCK TABLE models IN EXCLUSIVE MODE")  # the inserts wait
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                sent = [pool.submit(http.post, "/models", json=dict(model, name="twin")) for _ in range(2)]
                deadline = time.monotonic() + 30
                while stored("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                             "WHERE c.relname = 'models' AND NOT l.granted") != [(2,)]:
                    assert time.monotonic() < deadline
                    time.sleep(0.05)
                service_db.commit()
                service_db.autocommit = True
                answers = sorted((f.result().status_code, f.result().json().get("error_code")) for f in sent)
            assert answers == [(201, None), (409, "MODEL_EXISTS")]
    finally:
        service_db.rollback()
        service_db.autocommit = True
        served.stop()
