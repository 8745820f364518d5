"""PredictionController over the migrated database."""
import logging
import uuid

import pytest

from korvane_ai.controller.forecast_service import PredictionController
from korvane_ai.model.forecast_records import PredictionModel

from .conftest import answer, lines

ACTOR = str(uuid.uuid4())
SYMBOL, TIMEFRAME = str(uuid.uuid4()), str(uuid.uuid4())


@pytest.fixture
def ctl(service_db):
    return PredictionController()


def request_data(model_id, **extra):
    return {"model_id": model_id, "symbol_id": SYMBOL, "timeframe_id": TIMEFRAME, "input_data": {"close": [1, 2]},
            **extra}


def create(ctl, model_id, actor=ACTOR, **extra):
    status, got = answer(ctl.create_prediction_request(request_data(model_id, **extra), actor))
    assert status == 201, got
    return got["data"]


def test_create(ctl, make_model, caplog):
    ready = make_model("staging", name="ranker")
    with caplog.at_level(logging.INFO, logger="PredictionController"):
        data = create(ctl, f" {ready} ", user_id=str(uuid.uuid4()), priority=" high ", config={"k": 1})
    assert (data["model_id"], data["user_id"], data["symbol_id"], data["status"]) == (ready, ACTOR, SYMBOL, "pending")
    assert data["input_data"] == {"close": [1, 2]}
    assert lines(caplog, "PredictionController") == [
        f"Info in prediction_request_creation: Prediction request created for model ranker (User: {ACTOR})"]
    assert create(ctl, make_model("production"))["status"] == "pending"


@pytest.mark.parametrize("status_of_model, data, status, code, message", [
    ("production", {"input_data": None, "model_id": 7}, 422, "VALIDATION_ERROR",
     "Validation failed: Missing required fields: input_data"),
    ("production", {"config": [], "priority": 1}, 422, "VALIDATION_ERROR",
     "Validation failed: Invalid field types: config (expected dict, got list), priority (expected str, got int)"),
    ("development", {}, 400, "MODEL_NOT_READY", "Model is not production ready"),
    ("deprecated", {}, 400, "MODEL_NOT_READY", "Model is not production ready"),
    ("production", {"model_id": str(uuid.uuid4())}, 404, "MODEL_NOT_FOUND", "Model not found"),
])
def test_create_refusals(ctl, make_model, status_of_model, data, status, code, message):
    full = {**request_data(make_model(status_of_model)), **data}
    got_status, got = answer(ctl.create_prediction_request(full, ACTOR))
    assert (got_status, got["error_code"], got["message"]) == (status, code, message)
    assert PredictionModel.all() == []


def test_read_list_and_status(ctl, make_model, caplog):
    m1, m2 = make_model(), make_model()
    other = str(uuid.uuid4())
    ids = [create(ctl, m1)["id"], create(ctl, m2)["id"], create(ctl, m2, actor=other)["id"]]
    assert answer(ctl.get_prediction_request(ids[0]))[1]["data"]["id"] == ids[0]
    assert answer(ctl.get_prediction_request("x")) == (
        404, {"success": False, "message": "Prediction request not found", "error_code": "NOT_FOUND"})
    everyone = [r.to_dict() for r in PredictionModel.all()]
    got = answer(ctl.get_prediction_requests(page=2, per_page=2))[1]
    assert got["message"] == "Prediction requests retrieved successfully" and got["data"] == everyone[2:]
    assert got["pagination"] == {"total": 3, "page": 2, "per_page": 2, "total_pages": 2, "has_next": False,
                                 "has_prev": True}
    assert [r["id"] for r in answer(ctl.get_prediction_requests(model_id=m2, user_id=ACTOR))[1]["data"]] == [ids[1]]
    assert answer(ctl.get_prediction_requests(status="", page=-1))[1]["pagination"]["total"] == 3
    assert answer(ctl.update_prediction_status(str(uuid.uuid4()), "bogus", ACTOR))[0] == 404
    assert answer(ctl.update_prediction_status(ids[0], "Cancelled", ACTOR))[1] == {
        "success": False, "error_code": "VALIDATION_ERROR",
        "message": "Invalid status. Must be one of: pending, processing, completed, failed, cancelled"}
    with caplog.at_level(logging.INFO, logger="PredictionController"):
        for s in ("completed", "pending"):
            got = answer(ctl.update_prediction_status(ids[0], s, ACTOR))[1]
            assert (got["message"], got["data"]["status"]) == ("Prediction status updated successfully", s)
    assert lines(caplog, "PredictionController") == [
        f"Info in prediction_status_update: Prediction request status updated to completed (User: {ACTOR})",
        f"Info in prediction_status_update: Prediction request status updated to pending (User: {ACTOR})"]


def test_results_feedback_and_queues(ctl, make_model, caplog):
    model_id = make_model()
    rid, other = create(ctl, model_id)["id"], create(ctl, model_id)["id"]
    assert answer(ctl.add_prediction_result(rid, {}, ACTOR))[1] == {
        "success": False, "message": "Prediction request is not completed", "error_code": "NOT_COMPLETED"}
    assert answer(ctl.add_prediction_result("missing", {}, ACTOR))[0] == 404
    assert [r["id"] for r in answer(ctl.get_pending_predictions())[1]["data"]] == [rid, other]
    ctl.update_prediction_status(rid, "completed", ACTOR)
    status, got = answer(ctl.add_prediction_result(rid, {"confidence": None, "prediction_value": 0}, ACTOR))
    assert (status, got["message"], got["details"]) == (
        422, "Validation failed: Missing required fields: confidence", {"missing_fields": ["confidence"]})
    assert answer(ctl.add_prediction_result(rid, {}, ACTOR))[1]["details"] == {
        "missing_fields": ["prediction_value", "confidence"]}
    assert answer(ctl.get_prediction_results(rid)) == (
        200, {"success": True, "message": "Prediction results retrieved successfully", "data": None})
    with caplog.at_level(logging.INFO, logger="PredictionController"):
        status, got = answer(ctl.add_prediction_result(rid, {"prediction_value": 0, "confidence": 7, "x": "y"}, ACTOR))
        assert (status, got["message"], got["data"]["id"]) == (200, "Prediction result added successfully", rid)
        got = answer(ctl.add_prediction_feedback(rid, {"actual_value": 0, "is_correct": False}, ACTOR))[1]
        assert (got["message"], got["data"]["id"]) == ("Prediction feedback added successfully", rid)
    assert lines(caplog, "PredictionController") == [
        f"Info in prediction_result_add: Prediction result added to request {rid} (User: {ACTOR})",
        f"Info in prediction_feedback_add: Prediction feedback added to request {rid} (User: {ACTOR})"]
    result = answer(ctl.get_prediction_results(rid))[1]["data"]
    assert (result["prediction_value"], result["confidence"]) == (0, 7)
    feedback = answer(ctl.get_prediction_feedback(rid))[1]
    assert feedback["message"] == "Prediction feedback retrieved successfully"
    assert (feedback["data"]["actual_value"], feedback["data"]["is_correct"]) == (0, False)
    assert answer(ctl.get_prediction_feedback(other))[1]["data"] is None
    # Feedback without a result has nothing to attach to: the record refuses it.
    assert answer(ctl.add_prediction_feedback(other, {"actual_value": 1, "is_correct": True}, ACTOR))[1][
        "message"] == "Failed to add prediction feedback"
    assert answer(ctl.add_prediction_feedback(other, {"is_correct": None}, ACTOR))[1]["details"] == {
        "missing_fields": ["actual_value", "is_correct"]}
    queues = [
        (ctl.get_pending_predictions(), "Pending prediction requests retrieved successfully", [other]),
        (ctl.get_completed_predictions(), "Completed prediction requests retrieved successfully", [rid]),
        (ctl.get_predictions_by_model(model_id), "Prediction requests for model retrieved successfully", [rid, other]),
        (ctl.get_predictions_by_model(str(uuid.uuid4())), "Prediction requests for model retrieved successfully", []),
        (ctl.get_predictions_by_user(ACTOR), "Prediction requests for user retrieved successfully", [rid, other]),
        (ctl.get_predictions_by_user("nobody"), "Prediction requests for user retrieved successfully", []),
    ]
    for response, message, expected in queues:
        status, got = answer(response)
        assert (status, got["message"], [r["id"] for r in got["data"]]) == (200, message, expected)


def test_expiration_and_cancellation(ctl, make_model, pg_conn, caplog):
    rid = create(ctl, make_model())["id"]
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE prediction_requests SET request_timestamp = NOW() - INTERVAL '90 minutes' WHERE id = %s",
                    (rid,))
    got = answer(ctl.check_prediction_expiration(rid))[1]
    assert got["message"] == "Prediction expiration status retrieved successfully"
    data = got["data"]
    assert list(data) == ["request_id", "is_expired", "age_hours", "expires_in_hours", "created_at"]
    assert (data["request_id"], data["is_expired"], data["age_hours"], data["expires_in_hours"]) == (rid, True, 1.5, 0.0)
    assert data["created_at"] == PredictionModel.find(rid).created_at.isoformat()
    with caplog.at_level(logging.INFO, logger="PredictionController"):
        got = answer(ctl.cancel_prediction_request(rid, ACTOR))[1]
    assert (got["message"], got["data"]["status"]) == ("Prediction request cancelled successfully", "cancelled")
    assert lines(caplog, "PredictionController") == [
        f"Info in prediction_cancel: Prediction request {rid} cancelled (User: {ACTOR})"]
    assert answer(ctl.cancel_prediction_request(rid, ACTOR)) == (
        400, {"success": False, "message": "Prediction request cannot be cancelled", "error_code": "CANNOT_CANCEL"})
    assert answer(ctl.check_prediction_expiration(str(uuid.uuid4())))[0] == 404


def test_lost_reply_answers_500(ctl, make_model, db_relay, pg_env, pg_conn, monkeypatch):
    # the insert is committed and its answer lost: a failure, the request stored once
    model = make_model()
    monkeypatch.setenv("POSTGRES_PORT", str(db_relay.port))
    db_relay.lose_reply(b"INSERT INTO")
    assert answer(ctl.create_prediction_request(request_data(model), ACTOR)) == (
        500, {"success": False, "message": "Failed to create prediction request", "error_code": "INTERNAL_ERROR"})
    assert db_relay.reply_lost.is_set()
    with pg_conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM prediction_requests WHERE model_id = %s", (model,))
        assert cur.fetchone() == (1,)


def test_failures(ctl, make_model, failing_table, caplog):
    rid = create(ctl, make_model())["id"]
    failing_table("prediction_requests")
    with caplog.at_level(logging.INFO, logger="PredictionController"):
        assert answer(ctl.cancel_prediction_request(rid, ACTOR))[1]["message"] == "Failed to cancel prediction request"
        assert answer(ctl.update_prediction_status(rid, "failed", ACTOR))[1]["message"] == \
            "Failed to update prediction status"
    assert lines(caplog, "PredictionController") == []


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.create_prediction_request({}, 1), "user_id"),
    (lambda c: c.add_prediction_result("i", None, ACTOR), "result_data"),
    (lambda c: c.add_prediction_feedback("i", [], ACTOR), "feedback_data"),
    (lambda c: c.get_prediction_requests(per_page="2"), "per_page"),
    (lambda c: c.get_predictions_by_user(None), "user_id"),
    (lambda c: c.update_prediction_status("i", None, ACTOR), "new_status"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(PredictionController())
