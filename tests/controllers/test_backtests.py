"""BacktestController over the migrated database."""
import logging
import uuid

import pytest

from korvane_ai.controller.replay_service import BacktestController
from korvane_ai.model.backtest_trades_model import BacktestTradesModel
from korvane_ai.model.replay_records import BacktestModel

from .conftest import answer, lines

ACTOR = str(uuid.uuid4())


@pytest.fixture
def ctl(service_db):
    return BacktestController()


@pytest.fixture
def model_id(make_model):
    return make_model()


def create(ctl, model_id, name="bt", **fields):
    data = {"model_id": model_id, "name": name, "start_date": "2024-01-01", "end_date": "2024-02-01",
            "status": "pending", **fields}
    status, got = answer(ctl.create_backtest_session(data, ACTOR))
    assert status == 201, got
    return got["data"]


def test_create(ctl, model_id, caplog):
    with caplog.at_level(logging.INFO, logger="BacktestController"):
        status, got = answer(ctl.create_backtest_session(
            {"model_id": f" {model_id} ", "name": "  spring run ", "start_date": "2024-01-01",
             "end_date": "2024-02-01T00:00:00", "status": "pending", "created_by": str(uuid.uuid4()),
             "config": {"fee": 0.1}, "strategy_config": {"k": 3}, "config_note": "ignored"}, ACTOR))
    assert status == 201 and got["message"] == "Backtest session created successfully"
    data = got["data"]
    assert (data["name"], data["model_id"], data["created_by"], data["status"]) == ("spring run", model_id, ACTOR, "pending")
    assert (data["config"], data["strategy_config"], data["start_date"]) == ({"fee": 0.1}, {"k": 3}, "2024-01-01T00:00:00")
    assert lines(caplog, "BacktestController") == [
        f"Info in backtest_session_creation: Backtest session spring run created (User: {ACTOR})"]


@pytest.mark.parametrize("data, status, code, message, details", [
    ({"model_id": None, "name": None, "end_date": None, "status": 5}, 422, "VALIDATION_ERROR",
     "Validation failed: Missing required fields: model_id, name, end_date",
     {"missing_fields": ["model_id", "name", "end_date"]}),
    ({"status": 5, "config": []}, 422, "VALIDATION_ERROR",
     "Validation failed: Invalid field types: status (expected str, got int), config (expected dict, got list)",
     {"invalid_fields": ["status (expected str, got int)", "config (expected dict, got list)"]}),
    ({"model_id": str(uuid.uuid4()), "start_date": "2024-03-01"}, 404, "MODEL_NOT_FOUND", "Model not found", None),
    ({"model_id": "no-uuid"}, 404, "MODEL_NOT_FOUND", "Model not found", None),
    ({"end_date": "2024-01-01"}, 422, "VALIDATION_ERROR", "Start date must be before end date", None),
    ({"end_date": "2023-12-31"}, 422, "VALIDATION_ERROR", "Start date must be before end date", None),
    ({"start_date": "not a date"}, 422, "VALIDATION_ERROR",
     "Invalid date 'not a date': expected ISO 8601 such as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS", None),
    ({"end_date": "99999-01-01"}, 422, "VALIDATION_ERROR",
     "Invalid date '99999-01-01': expected ISO 8601 such as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS", None),
    ({"start_date": "2024-W01-1"}, 422, "VALIDATION_ERROR",  # Python reads it, the database does not
     "Invalid date '2024-W01-1': expected ISO 8601 such as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS", None),
    ({"name": "n" * 256, "status": "s" * 51}, 422, "VALIDATION_ERROR",
     "Validation failed: Text too long: name (at most 255 characters), status (at most 50 characters)",
     {"invalid_fields": ["name (at most 255 characters)", "status (at most 50 characters)"]}),
])
def test_create_refusals(ctl, model_id, data, status, code, message, details):
    full = {"model_id": model_id, "name": "bt", "start_date": "2024-01-01", "end_date": "2024-02-01", **data}
    got_status, got = answer(ctl.create_backtest_session(full, ACTOR))
    assert (got_status, got["error_code"], got["message"], got.get("details")) == (status, code, message, details)
    assert BacktestModel.all() == []


@pytest.mark.parametrize("data, actor", [({}, "dev-user")])
def test_create_failures_are_logged(ctl, model_id, caplog, data, actor):
    full = {"model_id": model_id, "name": "bt", "start_date": "2024-01-01", "end_date": "2024-02-01", **data}
    with caplog.at_level(logging.ERROR, logger="BacktestController"):
        assert answer(ctl.create_backtest_session(full, actor))[1]["message"] == "Failed to create backtest session"
    (line,) = lines(caplog, "BacktestController")
    assert line.startswith("Error in backtest_session_creation: ") and line.endswith(f"(User: {actor})")


def test_read_and_list(ctl, make_model):
    m1, m2 = make_model(), make_model()
    other = str(uuid.uuid4())
    for i in range(5):
        create(ctl, m1 if i < 3 else m2, f"s{i}")
    BacktestModel(model_id=m2, name="s5", status="running", created_by=other).save()
    everyone = [s.to_dict() for s in BacktestModel.all()]
    first = everyone[0]
    assert answer(ctl.get_backtest_session(first["id"])) == (
        200, {"success": True, "message": "Backtest session retrieved successfully", "data": first})
    assert answer(ctl.get_backtest_session(str(uuid.uuid4())))[1] == {
        "success": False, "message": "Backtest session not found", "error_code": "NOT_FOUND"}

    def listed(**kw):
        status, got = answer(ctl.get_backtest_sessions(**kw))
        assert status == 200 and got["message"] == "Backtest sessions retrieved successfully"
        return got["data"], got["pagination"]

    assert listed(page=2, per_page=4) == (everyone[4:], {"total": 6, "page": 2, "per_page": 4, "total_pages": 2,
                                                          "has_next": False, "has_prev": True})
    assert listed(page=0, per_page=101)[1]["per_page"] == 20 and listed(per_page=100)[1]["per_page"] == 100
    assert [s["name"] for s in listed(model_id=m2)[0]] == ["s3", "s4", "s5"]
    assert [s["name"] for s in listed(model_id=m2, status="pending")[0]] == ["s3", "s4"]
    assert [s["name"] for s in listed(user_id=other)[0]] == ["s5"]
    assert listed(status="", model_id="")[1]["total"] == 6 and listed(model_id="x")[1]["total"] == 0
    assert listed(page=9) == ([], {"total": 6, "page": 9, "per_page": 20, "total_pages": 1,
                                   "has_next": False, "has_prev": True})


def test_lifecycle(ctl, model_id, caplog):
    sid = create(ctl, model_id)["id"]
    refusals = {
        "ALREADY_RUNNING": "Backtest session is already running",
        "ALREADY_COMPLETED": "Backtest session is already completed",
        "NOT_RUNNING": "Backtest session is not running",
    }
    steps = [
        (lambda: ctl.complete_backtest(sid, ACTOR), "NOT_RUNNING", None),
        (lambda: ctl.fail_backtest(sid, "boom", ACTOR), "NOT_RUNNING", None),
        (lambda: ctl.start_backtest(sid, ACTOR), None, "running"),
        (lambda: ctl.start_backtest(sid, ACTOR), "ALREADY_RUNNING", None),
        (lambda: ctl.fail_backtest(sid, "data feed lost", ACTOR), None, "failed"),
        (lambda: ctl.start_backtest(sid, ACTOR), None, "running"),
        (lambda: ctl.complete_backtest(sid, ACTOR), None, "completed"),
        (lambda: ctl.start_backtest(sid, ACTOR), "ALREADY_COMPLETED", None),
        (lambda: ctl.fail_backtest(sid, "late", ACTOR), "NOT_RUNNING", None),
    ]
    with caplog.at_level(logging.INFO, logger="BacktestController"):
        for call, code, state in steps:
            status, got = answer(call())
            if code:
                assert (status, got) == (400, {"success": False, "message": refusals[code], "error_code": code})
            else:
                assert status == 200 and got["data"]["status"] == state
                if state == "failed":
                    # The failure text stays with the session.
                    assert got["message"] == "Backtest session marked as failed"
                    assert got["data"]["error_message"] == "data feed lost"
                    assert BacktestModel.find(sid).error_message == "data feed lost"
    assert lines(caplog, "BacktestController") == [
        f"Info in backtest_start: Backtest session bt started (User: {ACTOR})",
        f"Info in backtest_fail: Backtest session bt marked as failed (User: {ACTOR})",
        f"Info in backtest_start: Backtest session bt started (User: {ACTOR})",
        f"Info in backtest_complete: Backtest session bt completed (User: {ACTOR})"]
    done = BacktestModel.find(sid)
    assert done.error_message is None and done.end_time is not None


@pytest.mark.parametrize("call", [
    lambda c, i: c.start_backtest(i, ACTOR), lambda c, i: c.complete_backtest(i, ACTOR),
    lambda c, i: c.fail_backtest(i, "e", ACTOR), lambda c, i: c.update_backtest_config(i, {}, ACTOR),
    lambda c, i: c.update_strategy_config(i, {}, ACTOR), lambda c, i: c.get_backtest_progress(i),
    lambda c, i: c.get_backtest_performance(i), lambda c, i: c.get_backtest_trades(i),
    lambda c, i: c.get_backtest_portfolio_snapshots(i),
])
def test_unknown_session_is_404(ctl, call):
    assert answer(call(ctl, str(uuid.uuid4()))) == (
        404, {"success": False, "message": "Backtest session not found", "error_code": "NOT_FOUND"})


def test_configuration_updates(ctl, model_id, caplog):
    sid = create(ctl, model_id, config={"a": 1})["id"]
    ctl.start_backtest(sid, ACTOR)
    ctl.complete_backtest(sid, ACTOR)
    with caplog.at_level(logging.INFO, logger="BacktestController"):
        status, got = answer(ctl.update_backtest_config(sid, {"b": 2}, ACTOR))
        assert (status, got["message"], got["data"]["config"]) == (
            200, "Backtest configuration updated successfully", {"b": 2})
        status, got = answer(ctl.update_strategy_config(sid, {}, ACTOR))
        assert (got["message"], got["data"]["strategy_config"], got["data"]["status"]) == (
            "Strategy configuration updated successfully", {}, "completed")
    assert lines(caplog, "BacktestController") == [
        f"Info in backtest_config_update: Backtest session bt config updated (User: {ACTOR})",
        f"Info in strategy_config_update: Backtest session bt strategy config updated (User: {ACTOR})"]


def test_lists_progress_and_performance(ctl, make_model, pg_conn):
    m1, m2 = make_model(), make_model()
    pending, running, done = (create(ctl, m1, n)["id"] for n in ("p", "r", "d"))
    for sid in (running, done):
        ctl.start_backtest(sid, ACTOR)
    ctl.complete_backtest(done, ACTOR)
    listed = lambda call: [s["name"] for s in answer(call)[1]["data"]]
    assert listed(ctl.get_active_backtest_sessions()) == ["r"]
    assert listed(ctl.get_completed_backtest_sessions()) == ["d"]
    assert listed(ctl.get_backtest_sessions_by_model(m1)) == ["p", "r", "d"]
    assert answer(ctl.get_backtest_sessions_by_model(m2)) == (
        200, {"success": True, "message": "Backtest sessions for model retrieved successfully", "data": []})
    assert answer(ctl.get_backtest_progress(pending))[1]["data"] == {
        "session_id": pending, "name": "p", "status": "pending", "progress_percentage": 0.0,
        "duration_formatted": "N/A", "start_time": None, "end_time": None,
        "is_running": False, "is_completed": False, "is_failed": False}
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE backtest_sessions SET start_time = NOW() - INTERVAL '900 seconds' WHERE id = %s",
                    (running,))
    got = answer(ctl.get_backtest_progress(running))[1]
    assert got["message"] == "Backtest progress retrieved successfully"
    assert got["data"]["progress_percentage"] == pytest.approx(50.0, abs=0.5) and got["data"]["is_running"] is True
    assert answer(ctl.get_backtest_progress(done))[1]["data"]["progress_percentage"] == 100.0
    for sid in (pending, running):
        assert answer(ctl.get_backtest_performance(sid))[1] == {
            "success": False, "message": "Backtest session is not completed", "error_code": "NOT_COMPLETED"}
    status, got = answer(ctl.get_backtest_performance(done))
    assert status == 200 and got["message"] == "Backtest performance metrics retrieved successfully"
    assert got["data"]["total_trades"] == 0


def test_trade_pages(ctl, model_id, caplog):
    sid = create(ctl, model_id)["id"]
    for i in range(120):
        assert BacktestTradesModel(session_id=sid, symbol="AAPL", side="buy", quantity=float(i), pnl=1.0).save()
    trades = BacktestTradesModel.where({"session_id": sid})

    def page(**kw):
        status, got = answer(ctl.get_backtest_trades(sid, **kw))
        assert status == 200 and got["message"] == "Backtest trades retrieved successfully"
        return got["data"], got["pagination"]

    assert page(page=3, per_page=50) == (trades[100:], {"total": 120, "page": 3, "per_page": 50, "total_pages": 3,
                                                         "has_next": False, "has_prev": True})
    assert page(page=4, per_page=50)[0] == [] and len(page()[0]) == 50
    assert len(page(per_page=500)[0]) == 120 and page(per_page=500)[1]["per_page"] == 500
    assert page(page=0, per_page=10)[0] == trades[:10]  # never a window before the first row
    assert answer(ctl.get_backtest_portfolio_snapshots(sid))[1]["pagination"]["total"] == 0
    with caplog.at_level(logging.ERROR, logger="BacktestController"):
        assert answer(ctl.get_backtest_trades(sid, per_page=0))[1]["message"] == "Failed to retrieve backtest trades"
    assert lines(caplog, "BacktestController")[0].startswith("Error in get_backtest_trades: ")


def test_refused_saves_answer_500_without_a_log_line(ctl, model_id, failing_table, caplog):
    sid = create(ctl, model_id)["id"]
    failing_table("backtest_sessions")
    with caplog.at_level(logging.INFO, logger="BacktestController"):
        for call, message in [
            (lambda: ctl.create_backtest_session({"model_id": model_id, "name": "n", "start_date": "2024-01-01",
                                                  "end_date": "2024-01-02"}, ACTOR), "Failed to create backtest session"),
            (lambda: ctl.start_backtest(sid, ACTOR), "Failed to start backtest"),
            (lambda: ctl.update_backtest_config(sid, {}, ACTOR), "Failed to update backtest configuration"),
        ]:
            assert answer(call()) == (500, {"success": False, "message": message, "error_code": "INTERNAL_ERROR"})
    assert lines(caplog, "BacktestController") == []


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.create_backtest_session([], ACTOR), "backtest_data"),
    (lambda c: c.create_backtest_session({}, None), "user_id"),
    (lambda c: c.get_backtest_sessions(page=None), "page"),
    (lambda c: c.get_backtest_sessions(status=3), "status"),
    (lambda c: c.fail_backtest("i", None, ACTOR), "error_message"),
    (lambda c: c.update_strategy_config("i", [], ACTOR), "strategy_config"),
    (lambda c: c.get_backtest_trades("i", "1"), "page"),
    (lambda c: c.get_backtest_trades("i", 1, True), "per_page"),
    (lambda c: c.get_backtest_sessions_by_model(None), "model_id"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(BacktestController())
