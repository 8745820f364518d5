"""Remote model loader killed in mid-download: what the killed downloads wrote
goes with the next download, a live download's file stays, and neither is
ever counted or listed as a model.

The kills hit forked children of a warmed process (a fresh interpreter with its
own small HTTP server, run with a time-out)."""

from .conftest import IN_CHILD, run_isolated

SCRIPT = IN_CHILD + """
import http.server, json, os, random, signal, sys, threading, time, types
from korvane_ai.utils.remote_fetcher import URLModelLoader
cache, kills = sys.argv[1], int(sys.argv[2])
BODY = os.urandom(4 << 20)
release = threading.Event()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        if self.path.startswith("/stall"):  # half the body, then a pause
            self.wfile.write(BODY[: len(BODY) // 2])
            self.wfile.flush()
            release.wait(60)
            self.wfile.write(BODY[len(BODY) // 2:])
        else:
            for i in range(0, len(BODY), 1 << 16):
                self.wfile.write(BODY[i:i + (1 << 16)])
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % server.server_address[1]
# expiry 0: every request downloads again
ld = URLModelLoader(types.SimpleNamespace(persistence=types.SimpleNamespace(
    url_timeout=60, url_retries=1, url_chunk_size=8192, cache_dir=cache, enable_cache=True, cache_expiry=0)))


load = lambda: ld.load_model_from_url(base + "/m")
longest = 0.0
for _ in range(3):
    t = time.monotonic()
    os.waitpid(in_child(load), 0)
    longest = max(longest, time.monotonic() - t)

entry = os.path.basename(ld._get_cached_path(base + "/m"))

# a live download, paused in mid-body
live = in_child(lambda: ld.load_model_from_url(base + "/stall"))
live_files = []
while not live_files:
    time.sleep(0.01)
    live_files = [n for n in os.listdir(cache) if n != entry and os.path.getsize(os.path.join(cache, n))]

seen = set()  # what the killed downloads left (each download removes what those before it left)
for k in range(kills):
    before = set(os.listdir(cache))
    pid = in_child(load)
    if k % 2:
        time.sleep(random.uniform(0, longest))
    else:  # on a busy machine random times can all miss the transfer: these wait for its file
        t = time.monotonic()
        while time.monotonic() - t < 10 and not set(os.listdir(cache)) - before - {entry}:
            time.sleep(0.001)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    seen.update(os.listdir(cache))
left = len(seen - {entry, *live_files})
got = load()
after, info = sorted(os.listdir(cache)), ld.get_cache_info()
release.set()
os.waitpid(live, 0)
print(json.dumps({"entry": entry, "live": live_files, "left": left, "after": after, "info": info,
                  "got": got, "intact": open(got, "rb").read() == BODY, "final": sorted(os.listdir(cache)),
                  "stall": os.path.basename(ld._get_cached_path(base + "/stall") or "")}))
"""


def test_killed_downloads_leave_nothing_after_the_next_one(tmp_path):
    cache = tmp_path / "cache"
    out = run_isolated(SCRIPT, cache, 32, timeout=180)
    entry, live = out["entry"], out["live"]
    assert out["left"] >= 3  # the kills left files behind (a test that can fail)
    # the next download removed them all, but not the live download's file
    assert out["got"] == str(cache / entry) and out["intact"]
    assert out["after"] == sorted([entry, *live])
    # which is no model: neither counted nor listed
    assert (out["info"]["file_count"], out["info"]["files"]) == (1, [entry])
    assert out["info"]["total_size_bytes"] == 4 << 20
    # the live download finished into its own entry and left nothing else
    assert out["stall"] and out["final"] == sorted([entry, out["stall"]])
