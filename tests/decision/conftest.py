"""Fixtures for the decision-support tests: a loopback HTTP sink for webhooks."""
import http.server
import threading
import time

import pytest


class _Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 - http.server naming
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.received.append((self.path, dict(self.headers), body))
        if self.server.delay:
            time.sleep(self.server.delay)
        status = self.server.status
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", self.server.url + "/redirected")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def http_sink():
    """A loopback server that records POSTs; set .status to change its answer (a 3xx one
    redirects to /redirected) and .delay to answer that many seconds late."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Sink)
    server.daemon_threads = True
    server.received = []
    server.status = 200
    server.delay = 0
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
