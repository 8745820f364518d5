"""korvane-serve while its database goes silent (a relay the test controls accepts
connections and never answers): keyed routes answer 503 within the connect
timeout, as when the database refuses, and answer normally once it is back."""
import concurrent.futures
import os
import threading
import time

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
