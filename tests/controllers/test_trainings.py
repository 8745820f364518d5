"""TrainingController over the migrated database."""
import logging
import uuid

import pytest

from korvane_ai.controller.fitting_service import TrainingController
from korvane_ai.model.fitting_records import TrainingModel

from .conftest import answer, lines

ACTOR = str(uuid.uuid4())


@pytest.fixture
def ctl(service_db):
    return TrainingController()


def create(ctl, model_id, name="tr", **fields):
    status, got = answer(ctl.create_training_session({"model_id": model_id, "name": name, "status": "pending",
                                                      **fields}, ACTOR))
    assert status == 201, got
    return got["data"]


@pytest.mark.parametrize("data, message, details", [
    ({"model_id": 5}, "Validation failed: Missing required fields: name", {"missing_fields": ["name"]}),
    ({}, "Validation failed: Missing required fields: model_id, name", {"missing_fields": ["model_id", "name"]}),
    ({"model_id": "m", "name": "n", "hyperparameters": [1]},
     "Validation failed: Invalid field types: hyperparameters (expected dict, got list)",
     {"invalid_fields": ["hyperparameters (expected dict, got list)"]}),
])
def test_create_refusals(ctl, data, message, details):
    status, got = answer(ctl.create_training_session(data, ACTOR))
    assert (status, got["message"], got["details"]) == (422, message, details)


def test_create_and_read(ctl, make_model, caplog):
    model_id = make_model()
    assert answer(ctl.create_training_session({"model_id": str(uuid.uuid4()), "name": "x"}, ACTOR))[1] == {
        "success": False, "message": "Model not found", "error_code": "MODEL_NOT_FOUND"}
    with caplog.at_level(logging.INFO, logger="TrainingController"):
        data = create(ctl, f" {model_id}\t", "  nightly ", hyperparameters={"lr": 0.1}, created_by="someone",
                      config=None)
    assert (data["name"], data["model_id"], data["created_by"], data["hyperparameters"]) == (
        "nightly", model_id, ACTOR, {"lr": 0.1})
    assert lines(caplog, "TrainingController") == [
        f"Info in training_session_creation: Training session nightly created (User: {ACTOR})"]
    assert answer(ctl.get_training_session(data["id"])) == (
        200, {"success": True, "message": "Training session retrieved successfully", "data": data})
    assert answer(ctl.get_training_session("nope"))[1]["message"] == "Training session not found"
    status, got = answer(ctl.get_training_sessions(user_id=ACTOR, per_page=0))
    assert status == 200 and got["message"] == "Training sessions retrieved successfully"
    assert [s["id"] for s in got["data"]] == [data["id"]] and got["pagination"]["per_page"] == 20


def test_lifecycle_progress_and_maps(ctl, make_model, pg_conn, caplog):
    model_id = make_model()
    sid = create(ctl, model_id)["id"]
    assert answer(ctl.fail_training(sid, "x", ACTOR))[1] == {
        "success": False, "message": "Training session is not running", "error_code": "NOT_RUNNING"}
    assert answer(ctl.start_training(sid, ACTOR))[1]["message"] == "Training session started successfully"
    assert answer(ctl.start_training(sid, ACTOR))[1]["error_code"] == "ALREADY_RUNNING"
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE training_sessions SET start_time = NOW() - INTERVAL '30 minutes' WHERE id = %s", (sid,))
    progress = answer(ctl.get_training_progress(sid))[1]
    assert progress["message"] == "Training progress retrieved successfully"
    assert progress["data"]["progress_percentage"] == pytest.approx(50.0, abs=0.5)
    assert [s["id"] for s in answer(ctl.get_active_training_sessions())[1]["data"]] == [sid]
    status, got = answer(ctl.fail_training(sid, "out of memory", ACTOR))
    assert (status, got["message"], got["data"]["status"], got["data"]["error_message"]) == (
        200, "Training session marked as failed", "failed", "out of memory")
    data = answer(ctl.get_training_progress(sid))[1]["data"]
    assert (data["is_failed"], data["progress_percentage"], data["duration_formatted"]) == (True, 0.0, "30m 0s")
    assert answer(ctl.start_training(sid, ACTOR))[0] == 200
    assert answer(ctl.complete_training(sid, ACTOR))[1]["message"] == "Training session completed successfully"
    assert answer(ctl.start_training(sid, ACTOR))[1]["error_code"] == "ALREADY_COMPLETED"
    assert [s["id"] for s in answer(ctl.get_completed_training_sessions())[1]["data"]] == [sid]
    assert [s["id"] for s in answer(ctl.get_training_sessions_by_model(model_id))[1]["data"]] == [sid]
    assert answer(ctl.get_training_sessions_by_model(str(uuid.uuid4())))[1]["data"] == []
    with caplog.at_level(logging.INFO, logger="TrainingController"):
        got = answer(ctl.update_hyperparameters(sid, {"depth": 4}, ACTOR))[1]
        assert (got["message"], got["data"]["hyperparameters"]) == ("Hyperparameters updated successfully", {"depth": 4})
        got = answer(ctl.update_training_config(sid, {}, ACTOR))[1]
        assert (got["message"], got["data"]["config"]) == ("Training configuration updated successfully", {})
    assert lines(caplog, "TrainingController") == [
        f"Info in hyperparameters_update: Training session tr hyperparameters updated (User: {ACTOR})",
        f"Info in training_config_update: Training session tr config updated (User: {ACTOR})"]
    for call in (ctl.update_hyperparameters, ctl.update_training_config):
        assert answer(call(str(uuid.uuid4()), {}, ACTOR))[0] == 404


def test_failures(ctl, make_model, failing_table, caplog):
    model_id = make_model()
    sid = create(ctl, model_id)["id"]
    failing_table("training_sessions")
    with caplog.at_level(logging.INFO, logger="TrainingController"):
        assert answer(ctl.update_hyperparameters(sid, {}, ACTOR))[1]["message"] == "Failed to update hyperparameters"
        assert answer(ctl.start_training(sid, ACTOR))[1]["message"] == "Failed to start training"
    assert lines(caplog, "TrainingController") == []
    assert TrainingModel.find(sid).status == "pending"
    with caplog.at_level(logging.ERROR, logger="TrainingController"):
        assert answer(ctl.create_training_session({"model_id": model_id, "name": "n"}, "not-uuid"))[1] == {
            "success": False, "message": "Failed to create training session", "error_code": "INTERNAL_ERROR"}
    (line,) = lines(caplog, "TrainingController")
    assert line.startswith("Error in training_session_creation: ") and line.endswith("(User: not-uuid)")


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.create_training_session(None, ACTOR), "training_data"),
    (lambda c: c.update_training_config("i", None, ACTOR), "config"),
    (lambda c: c.update_hyperparameters("i", [], ACTOR), "hyperparameters"),
    (lambda c: c.get_training_sessions(model_id=1), "model_id"),
    (lambda c: c.start_training(None, ACTOR), "session_id"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(TrainingController())
