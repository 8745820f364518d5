import hashlib
import hmac
import json
import logging
import shutil
import ssl
import subprocess
import sys
import textwrap
import time
from collections import OrderedDict

import pytest

from korvane_ai.modules.hook_dispatcher import CallbackManager

LOGGER = "korvane_ai.modules.hook_dispatcher"


@pytest.fixture
def mgr():
    return CallbackManager()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    return caplog


def test_register_replace_keeps_place_and_default_trigger(mgr, logs):
    assert mgr.register_callback("a", print)
    assert mgr.register_callback("b", print, "step")
    assert mgr.register_callback("a", len, "done")
    assert mgr.list_callbacks() == {"a": "done", "b": "step"} and list(mgr.list_callbacks()) == ["a", "b"]
    assert mgr.callbacks["a"] == {"function": len, "trigger": "done"}
    assert logs.messages == ["Registered callback: a", "Registered callback: b", "Registered callback: a"]
    mgr.register_callback("c", print)
    assert mgr.list_callbacks()["c"] == "epoch_end"


def test_unregister(mgr, logs):
    assert mgr.unregister_callback("ghost") is False and logs.messages == []
    mgr.register_callback("a", print)
    mgr.register_callback("b", print)
    assert mgr.unregister_callback("a") is True and logs.messages[-1] == "Unregistered callback: a"
    mgr.register_callback("a", print)
    assert list(mgr.list_callbacks()) == ["b", "a"]


def test_firing_order_errors_and_history(mgr, logs):
    seen = []

    def bad(**kw):
        raise ValueError("boom")

    def good(**kw):
        kw["x"] = "changed"
        seen.append(kw)

    def later(**kw):
        seen.append(kw)

    mgr.register_callback("bad", bad, "t")
    mgr.register_callback("good", good, "t")
    mgr.register_callback("other", later, "T")
    mgr.register_callback("later", later, "t")
    mgr.register_callback("noncallable", 42, "t")
    history = mgr.get_callback_history()
    assert mgr.trigger_callbacks("t", x=1, trigger_alias=2) is None
    assert seen == [{"x": "changed", "trigger_alias": 2}, {"x": 1, "trigger_alias": 2}]  # fresh copy per call
    assert history == [
        {"name": "bad", "trigger": "t", "status": "error", "error": "boom"},
        {"name": "good", "trigger": "t", "status": "success"},
        {"name": "later", "trigger": "t", "status": "success"},
        {"name": "noncallable", "trigger": "t", "status": "error", "error": "'int' object is not callable"},
    ]
    assert "Callback bad failed: boom" in logs.messages
    mgr.trigger_callbacks("t ")  # exact match only
    mgr.trigger_callbacks(trigger="nothing")
    assert len(history) == 4
    mgr.clear_history()
    assert history == [] and mgr.get_callback_history() is history and logs.messages[-1] == "Callback history cleared"


def test_trigger_name_never_passed_and_positional_callbacks_fail(mgr):
    got = []
    mgr.register_callback("kw", lambda **kw: got.append(kw), "t")
    mgr.register_callback("pos", lambda value: None, "t")
    mgr.trigger_callbacks("t", a=1)
    assert got == [{"a": 1}]
    assert [h["status"] for h in mgr.callback_history] == ["success", "error"]


def test_nested_and_mutating_callbacks(mgr, logs):
    mgr.register_callback("inner", lambda **kw: None, "in")
    mgr.register_callback("outer", lambda **kw: mgr.trigger_callbacks("in"), "out")
    mgr.trigger_callbacks("out")
    assert [h["name"] for h in mgr.callback_history] == ["inner", "outer"]
    mgr.clear_history()
    mgr.register_callback("adder", lambda **kw: mgr.register_callback("new", print, "x"), "go")
    mgr.register_callback("after", lambda **kw: None, "go")
    assert mgr.trigger_callbacks("go") is None
    assert mgr.callback_history == [{"name": "adder", "trigger": "go", "status": "success"}]
    assert logs.messages[-1] == "Failed to trigger callbacks: dictionary changed size during iteration"


def test_base_exceptions_pass_through(mgr):
    def stop(**kw):
        raise KeyboardInterrupt

    mgr.register_callback("stop", stop, "t")
    with pytest.raises(KeyboardInterrupt):
        mgr.trigger_callbacks("t")


def test_argument_types(mgr, logs):
    settings = {"db_host": "h"}
    assert CallbackManager(settings).config is settings and CallbackManager({}).config == {}
    for call in (lambda: mgr.register_callback(None, print), lambda: mgr.register_callback("a", print, None),
                 lambda: mgr.trigger_callbacks(5), lambda: mgr.unregister_callback(b"a"),
                 lambda: CallbackManager(OrderedDict())):
        with pytest.raises(TypeError):
            call()
    assert mgr.callbacks == {} and mgr.callback_history == [] and logs.messages == []


def test_close_order_and_prediction_notices_fire_callbacks(mgr):
    got = []
    assert mgr.trigger_close_order_callback("p1", "pos1", None, {"positions_count": 1}) is False  # nobody listens
    mgr.register_callback("closer", lambda **kw: got.append(("close", kw)), mgr.CLOSE_ORDER_TRIGGER)
    mgr.register_callback("pred", lambda **kw: got.append(("pred", kw)), "prediction")
    assert mgr.trigger_close_order_callback(prediction_id="p1", position_id="pos1", trade_id="t1",
                                            event_data={"positions_count": 1}) is True
    assert mgr.trigger_prediction_callback("p2", "m1", {"action": "BUY"}, {"close": 1.0}) is True
    assert got == [
        ("close", {"prediction_id": "p1", "position_id": "pos1", "trade_id": "t1", "event_data": {"positions_count": 1}}),
        ("pred", {"prediction_id": "p2", "model_id": "m1", "result": {"action": "BUY"}, "input_data": {"close": 1.0}}),
    ]
    mgr.register_callback("broken", lambda **kw: 1 / 0, "close_order")
    assert mgr.trigger_close_order_callback("p3", None, None, None) is False
    assert mgr.callback_history[-1]["status"] == "error"


@pytest.fixture
def hooks_mgr(monkeypatch):
    """A registry whose webhooks may target the loopback sink."""
    monkeypatch.delenv("KORVANE_AI_WEBHOOK_ALLOW_PRIVATE", raising=False)
    return CallbackManager({"webhook_allow_private": True, "webhook_timeout": 5})


def test_webhooks_keep_secret_and_check_owner(hooks_mgr, logs, http_sink):
    mgr = hooks_mgr
    secret = "s3cr3t-key"
    wh = mgr.create_webhook(http_sink.url + "/hook", ["close_order"], secret, "alice")
    other = mgr.create_webhook(http_sink.url + "/other", ["prediction"], None, "bob")
    assert secret not in repr(wh.__dict__) and secret not in repr(mgr.__dict__)
    assert wh.signed is True and other.signed is False
    assert mgr.list_webhooks("alice") == [wh] and mgr.list_webhooks("bob") == [other]
    assert mgr.list_webhooks() == [wh, other]  # without a user: every webhook

    assert mgr.trigger_close_order_callback("p1", "pos", "tr", {"close_indices": [0]}) is True
    assert mgr.flush_webhooks(10) is True
    ((path, headers, body),) = http_sink.received
    assert path == "/hook" and headers["X-Korvane-Event"] == "close_order"
    expected = hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
    assert headers["X-Korvane-Signature"] == "sha256=" + expected
    payload = json.loads(body)
    assert payload["event"] == "close_order" and payload["data"]["event_data"] == {"close_indices": [0]}

    assert mgr.delete_webhook(wh.webhook_id, "bob") is False and mgr.list_webhooks("alice") == [wh]
    assert mgr.delete_webhook(wh.webhook_id, "alice") is True and mgr.list_webhooks("alice") == []
    assert mgr.delete_webhook(wh.webhook_id, "alice") is False
    assert all(secret not in m for m in logs.messages)


def test_webhook_delivery_failure_is_logged_off_the_callers_thread(hooks_mgr, http_sink, logs):
    http_sink.status = 500
    wh = hooks_mgr.create_webhook(http_sink.url, ["*"], "k", None)
    assert hooks_mgr.trigger_prediction_callback("p", "m", {}, {}) is True  # queued
    assert hooks_mgr.flush_webhooks(10) is True
    assert f"Webhook delivery failed for {wh.webhook_id}: HTTP status 500" in logs.messages


def test_slow_hook_does_not_delay_the_prediction(hooks_mgr, http_sink):
    http_sink.delay = 0.8
    hooks_mgr.create_webhook(http_sink.url + "/slow", ["prediction"], None, None)
    start = time.monotonic()
    for i in range(3):
        assert hooks_mgr.trigger_prediction_callback(f"p{i}", "m", {"action": "BUY"}, {}) is True
    assert time.monotonic() - start < 0.5
    assert http_sink.received == [] or len(http_sink.received) == 1  # at most the first is on its way
    assert hooks_mgr.flush_webhooks(0.1) is False
    assert hooks_mgr.flush_webhooks(20) is True
    assert [json.loads(b)["data"]["prediction_id"] for _, _, b in http_sink.received] == ["p0", "p1", "p2"]


def test_https_delivery_verifies_the_certificate(hooks_mgr, http_sink, tmp_path, monkeypatch, logs):
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command to make a certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    http_sink.socket = ctx.wrap_socket(http_sink.socket, server_side=True)
    url = http_sink.url.replace("http://", "https://") + "/tls"
    wh = hooks_mgr.create_webhook(url, ["prediction"], None, None)
    hooks_mgr.trigger_prediction_callback("untrusted", "m", {}, {})
    assert hooks_mgr.flush_webhooks(10) is True
    assert any(m.startswith(f"Webhook delivery failed for {wh.webhook_id}: ") and "CERTIFICATE_VERIFY_FAILED" in m
               for m in logs.messages)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # now the sink's certificate is trusted
    hooks_mgr.trigger_prediction_callback("trusted", "m", {}, {})
    assert hooks_mgr.flush_webhooks(10) is True
    assert [(p, json.loads(b)["data"]["prediction_id"]) for p, _, b in http_sink.received] == [("/tls", "trusted")]


def test_redirect_is_not_followed(hooks_mgr, http_sink, logs):
    http_sink.status = 302
    wh = hooks_mgr.create_webhook(http_sink.url + "/hook", ["prediction"], None, None)
    hooks_mgr.trigger_prediction_callback("p", "m", {}, {})
    assert hooks_mgr.flush_webhooks(10) is True
    assert [p for p, _, _ in http_sink.received] == ["/hook"]
    assert f"Webhook delivery failed for {wh.webhook_id}: HTTP status 302 (redirects are not followed)" in logs.messages


def test_full_queue_drops_with_a_warning_instead_of_blocking(monkeypatch, http_sink, logs):
    mgr = CallbackManager({"webhook_allow_private": True, "webhook_queue_size": 1})
    http_sink.delay = 0.5
    mgr.create_webhook(http_sink.url, ["prediction"], None, None)
    start = time.monotonic()
    answers = [mgr.trigger_prediction_callback(f"p{i}", "m", {}, {}) for i in range(5)]
    assert time.monotonic() - start < 0.4
    assert False in answers and any("the delivery queue is full" in m for m in logs.messages)
    assert mgr.flush_webhooks(20) is True
    assert len(http_sink.received) == answers.count(True)


PRIVATE = ["http://127.0.0.1:9/h", "http://localhost/h", "http://10.1.2.3/h", "http://192.168.0.1/h",
           "http://172.16.5.5/h", "http://169.254.169.254/latest", "http://[::1]/h", "http://[fe80::1]/h",
           "http://224.0.0.1/h", "http://0.0.0.0/h", "http://[::ffff:127.0.0.1]/h", "http://100.64.0.1/h"]


@pytest.mark.parametrize("url", PRIVATE)
def test_private_targets_are_refused_without_the_setting(mgr, monkeypatch, url):
    monkeypatch.delenv("KORVANE_AI_WEBHOOK_ALLOW_PRIVATE", raising=False)
    with pytest.raises(ValueError, match="loopback, link-local, private or multicast"):
        mgr.create_webhook(url, ["prediction"], None, "u")
    assert mgr.list_webhooks("u") == []
    monkeypatch.setenv("KORVANE_AI_WEBHOOK_ALLOW_PRIVATE", "1")
    assert mgr.create_webhook(url, ["prediction"], None, "u").url == url


def test_private_target_is_checked_again_at_delivery(hooks_mgr, http_sink, logs):
    hooks_mgr.create_webhook(http_sink.url, ["prediction"], None, None)
    hooks_mgr.config["webhook_allow_private"] = False  # what a name resolving elsewhere later amounts to
    assert hooks_mgr.trigger_prediction_callback("p", "m", {}, {}) is True
    assert hooks_mgr.flush_webhooks(10) is True
    assert http_sink.received == []
    assert any(m.startswith("Webhook delivery failed for ") and "private" in m for m in logs.messages)


def test_pending_deliveries_end_cleanly_at_interpreter_exit(tmp_path):
    # A hook that never answers in time: the interpreter still exits promptly and without a crash.
    code = textwrap.dedent("""
        import http.server, threading, time
        from korvane_ai.modules.hook_dispatcher import CallbackManager

        class Slow(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                time.sleep(30)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        mgr = CallbackManager({"webhook_allow_private": True, "webhook_timeout": 1})
        mgr.create_webhook(f"http://127.0.0.1:{server.server_address[1]}/x", ["prediction"], None, None)
        for i in range(4):
            assert mgr.trigger_prediction_callback(str(i), "m", {}, {})
        time.sleep(0.2)
        print("exiting", flush=True)
    """)
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "exiting" and time.monotonic() - start < 20
    assert "dropped 3 queued webhook deliveries" in r.stderr


def test_a_forked_child_delivers_through_a_worker_of_its_own():
    # The parent's worker is running when the child forks; the child's deliveries go out
    # through its own worker, joined at its exit, and the parent's worker goes on.
    code = textwrap.dedent("""
        import http.server, json, os, sys, threading
        from korvane_ai.modules.hook_dispatcher import CallbackManager

        got = []
        class Sink(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                got.append(json.loads(self.rfile.read(int(self.headers["Content-Length"])))["data"]["prediction_id"])
                self.send_response(200)
                self.end_headers()
            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=server.serve_forever, daemon=True).start()  # the parent's: it hears the child too
        mgr = CallbackManager({"webhook_allow_private": True, "webhook_timeout": 5})
        mgr.create_webhook(f"http://127.0.0.1:{server.server_address[1]}/x", ["prediction"], None, None)
        mgr.trigger_prediction_callback("parent-1", "m", {}, {})
        assert mgr.flush_webhooks(10)
        child = os.fork()
        if child == 0:
            mgr.trigger_prediction_callback("child", "m", {}, {})
            sys.exit(0 if mgr.flush_webhooks(10) else 3)
        _, status = os.waitpid(child, 0)
        mgr.trigger_prediction_callback("parent-2", "m", {}, {})
        assert mgr.flush_webhooks(10)
        print(os.waitstatus_to_exitcode(status), sorted(got))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0 ['child', 'parent-1', 'parent-2']"


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://host/x", "http://", "localhost:80"])
def test_webhook_url_must_be_http(mgr, url):
    with pytest.raises(ValueError):
        mgr.create_webhook(url, ["close_order"], None, "u")
    assert mgr.list_webhooks("u") == []
