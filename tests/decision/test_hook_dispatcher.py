import hashlib
import hmac
import json
import logging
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


def test_webhooks_keep_secret_and_check_owner(mgr, logs, http_sink):
    secret = "s3cr3t-key"
    wh = mgr.create_webhook(http_sink.url + "/hook", ["close_order"], secret, "alice")
    other = mgr.create_webhook(http_sink.url + "/other", ["prediction"], None, "bob")
    assert secret not in repr(wh.__dict__) and secret not in repr(mgr.__dict__)
    assert wh.signed is True and other.signed is False
    assert mgr.list_webhooks("alice") == [wh] and mgr.list_webhooks("bob") == [other] and mgr.list_webhooks() == []

    assert mgr.trigger_close_order_callback("p1", "pos", "tr", {"close_indices": [0]}) is True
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


def test_webhook_delivery_failure_is_reported(mgr, http_sink, logs):
    http_sink.status = 500
    mgr.create_webhook(http_sink.url, ["*"], "k", None)
    assert mgr.trigger_prediction_callback("p", "m", {}, {}) is False
    assert any(m.startswith("Webhook delivery failed for ") for m in logs.messages)


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://host/x", "http://", "localhost:80"])
def test_webhook_url_must_be_http(mgr, url):
    with pytest.raises(ValueError):
        mgr.create_webhook(url, ["close_order"], None, "u")
    assert mgr.list_webhooks("u") == []
