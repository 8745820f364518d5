"""ModelController over the migrated database."""
import logging
import uuid

import pytest

from korvane_ai.controller.catalog_service import ModelController
from korvane_ai.model.catalog_records import ModelModel

from .conftest import answer, lines, race

ACTOR = str(uuid.uuid4())


@pytest.fixture
def ctl(service_db):
    return ModelController()


def create(ctl, name, version="1.0", **fields):
    data = {"name": name, "version": version, "type": "classification", "framework": "xgboost", **fields}
    status, got = answer(ctl.create_model(data, ACTOR))
    assert status == 201, got
    return got["data"]


def test_create_model(ctl, caplog):
    with caplog.at_level(logging.INFO, logger="ModelController"):
        status, got = answer(ctl.create_model(
            {"name": " alpha ", "version": "1.0", "type": "classification", "framework": "xgboost",
             "description": None, "tags": ["a", " b "], "created_by": str(uuid.uuid4()), "unknown": 1}, ACTOR))
    assert status == 201 and got["message"] == "Model created successfully"
    data = got["data"]
    assert (data["name"], data["created_by"], data["tags"], data["status"]) == ("alpha", ACTOR, ["a", " b "], "development")
    assert data["description"] is None and ModelModel.find(data["id"]).name == "alpha"
    assert lines(caplog, "ModelController") == [f"Info in model_creation: Model alpha v1.0 created (User: {ACTOR})"]
    assert answer(ctl.create_model({"name": "alpha ", "version": " 1.0", "type": "t", "framework": "f"}, ACTOR)) == (
        409, {"success": False, "message": "Model with this name and version already exists",
              "error_code": "MODEL_EXISTS"})
    assert create(ctl, "   ", "2")["name"] == ""


@pytest.mark.parametrize("data, message, details", [
    ({"name": "m", "type": "t", "config": 5}, "Validation failed: Missing required fields: version, framework",
     {"missing_fields": ["version", "framework"]}),
    ({"name": "m", "version": "1", "type": "t", "framework": "f", "config": [], "tags": "x", "version_x": 1},
     "Validation failed: Invalid field types: tags (expected list, got str), config (expected dict, got list)",
     {"invalid_fields": ["tags (expected list, got str)", "config (expected dict, got list)"]}),
    ({"name": "m", "version": "1", "type": "t" * 101, "framework": "f", "framework_version": "v" * 51},
     "Validation failed: Text too long: type (at most 100 characters), framework_version (at most 50 characters)",
     {"invalid_fields": ["type (at most 100 characters)", "framework_version (at most 50 characters)"]}),
    ({"name": "m", "version": "1", "type": "t", "framework": "f", "status": "weird"},
     "Invalid status. Must be one of: development, staging, production, deprecated", None),
])
def test_create_refusals(ctl, data, message, details):
    status, got = answer(ctl.create_model(data, ACTOR))
    assert (status, got["message"], got.get("details")) == (422, message, details)
    assert ModelModel.all() == []


def test_concurrent_creations_end_in_409(ctl, pg_conn):
    data = {"name": "twin", "version": "1", "type": "t", "framework": "f"}
    results = race(pg_conn, "models", [lambda: answer(ModelController().create_model(dict(data), ACTOR))] * 2)
    assert sorted(status for status, _ in results) == [201, 409]
    assert [got["error_code"] for status, got in results if status == 409] == ["MODEL_EXISTS"]
    # two renames onto one free name and version: the database refuses the second
    ids = [create(ctl, name)["id"] for name in ("a", "b")]
    results = race(pg_conn, "models", [lambda i=i: answer(ModelController().update_model(i, {"name": "c"}, ACTOR))
                                       for i in ids])
    assert sorted(status for status, _ in results) == [200, 409]
    assert [got["error_code"] for status, got in results if status == 409] == ["MODEL_EXISTS"]


def test_lost_reply_is_no_conflict(ctl, db_relay, pg_env, pg_conn, monkeypatch):
    # The server commits the write, then the connection is cut before its answer arrives:
    # the row is the request's own, so the answer is the failure, not 409 (and no second write).
    a = create(ctl, "alpha")
    monkeypatch.setenv("POSTGRES_PORT", str(db_relay.port))
    failed = {"success": False, "error_code": "INTERNAL_ERROR"}
    db_relay.lose_reply(b"INSERT INTO")
    assert answer(ctl.create_model({"name": "lost", "version": "1", "type": "t", "framework": "f"}, ACTOR)) == (
        500, {**failed, "message": "Failed to create model"})
    db_relay.lose_reply(b"UPDATE ")
    assert answer(ctl.update_model(a["id"], {"name": "renamed"}, ACTOR)) == (
        500, {**failed, "message": "Failed to update model"})
    assert db_relay.reply_lost.is_set()
    with pg_conn.cursor() as cur:
        cur.execute("SELECT name, count(*) FROM models GROUP BY name ORDER BY name")
        assert cur.fetchall() == [("lost", 1), ("renamed", 1)]
    # a real duplicate through the same relay is still a conflict
    for call in (lambda: ctl.create_model({"name": "lost", "version": "1", "type": "t", "framework": "f"}, ACTOR),
                 lambda: ctl.update_model(create(ctl, "beta")["id"], {"name": "lost", "version": "1"}, ACTOR)):
        assert answer(call())[1]["error_code"] == "MODEL_EXISTS"


def test_create_with_a_user_id_that_is_no_uuid(ctl, caplog):
    with caplog.at_level(logging.ERROR, logger="ModelController"):
        assert answer(ctl.create_model({"name": "m", "version": "1", "type": "t", "framework": "f"}, "dev")) == (
            500, {"success": False, "message": "Failed to create model", "error_code": "INTERNAL_ERROR"})
    assert lines(caplog, "ModelController")[0].startswith("Error in model_creation: ")
    assert lines(caplog, "ModelController")[0].endswith(" (User: dev)")


def test_get_model(ctl):
    m = create(ctl, "alpha")
    assert answer(ctl.get_model(m["id"])) == (200, {"success": True, "message": "Model retrieved successfully",
                                                    "data": m})
    for missing in (str(uuid.uuid4()), "no-uuid"):
        assert answer(ctl.get_model(missing)) == (
            404, {"success": False, "message": "Model not found", "error_code": "NOT_FOUND"})


def test_get_models_pages_in_the_database(ctl):
    for i in range(9):
        create(ctl, f"m{i}", type="regression" if i % 3 == 0 else "classification",
               framework="torch" if i < 5 else "xgboost", description=f"model number {i}")
    everyone = [m.to_dict() for m in ModelModel.all()]

    def listed(**kw):
        status, got = answer(ctl.get_models(**kw))
        assert status == 200 and got["message"] == "Models retrieved successfully"
        return got["data"], got["pagination"]

    data, block = listed(page=2, per_page=4)
    assert data == everyone[4:8] and (block["total"], block["total_pages"], block["has_next"]) == (9, 3, True)
    assert listed(page=-3, per_page=0)[1] == {"total": 9, "page": 1, "per_page": 20, "total_pages": 1,
                                              "has_next": False, "has_prev": False}
    assert listed(page=4, per_page=3) == ([], {"total": 9, "page": 4, "per_page": 3, "total_pages": 3,
                                               "has_next": False, "has_prev": True})
    assert [m["name"] for m in listed(model_type="regression")[0]] == ["m0", "m3", "m6"]
    assert [m["name"] for m in listed(model_type="regression", framework="xgboost")[0]] == ["m6"]
    assert listed(model_type="", status="")[1]["total"] == 9
    assert listed(status="production")[1]["total"] == 0
    # A search ignores the filters; newest first, paged out of at most 1000 results.
    data, block = listed(model_type="regression", search="NUMBER", per_page=4, page=1)
    assert block["total"] == 9 and [m["name"] for m in data] == ["m8", "m7", "m6", "m5"]
    assert [m["name"] for m in listed(search="number 1")[0]] == ["m1"]


def test_update_model(ctl, caplog):
    a, b = create(ctl, "alpha"), create(ctl, "beta", "2.0")
    with caplog.at_level(logging.INFO, logger="ModelController"):
        status, got = answer(ctl.update_model(a["id"], {"description": " new ", "nope": 1}, ACTOR))
    assert status == 200 and got["message"] == "Model updated successfully" and got["data"]["description"] == "new"
    assert lines(caplog, "ModelController") == [f"Info in model_update: Model alpha v1.0 updated (User: {ACTOR})"]
    # Only the catalogue's request fields: never the id, the creator, the file or the times.
    forged = {"id": b["id"], "created_by": str(uuid.uuid4()), "model_path": "/etc/passwd",
              "created_at": "2000-01-01T00:00:00", "status": "staging"}
    assert answer(ctl.update_model(a["id"], forged, ACTOR))[0] == 200
    stored = ModelModel.find(a["id"])
    assert (str(stored.created_by), stored.model_path, stored.status) == (ACTOR, None, "staging")
    assert ModelModel.find(b["id"]).name == "beta"
    assert answer(ctl.update_model(a["id"], {"name": "alpha", "version": "1.0"}, ACTOR))[0] == 200
    assert answer(ctl.update_model(a["id"].upper(), {"name": "alpha"}, ACTOR))[0] == 200
    assert answer(ctl.update_model(a["id"], {"version": "2.0"}, ACTOR))[0] == 200  # alpha 2.0 is free
    assert answer(ctl.update_model(a["id"], {"name": "beta"}, ACTOR))[1]["error_code"] == "MODEL_EXISTS"
    assert answer(ctl.update_model(a["id"], {}, ACTOR))[1]["data"]["version"] == "2.0"
    status, got = answer(ctl.update_model(a["id"], {"tags": {"a": 1}}, ACTOR))
    assert status == 422 and got["details"] == {"invalid_fields": ["tags (expected list, got dict)"]}
    assert answer(ctl.update_model(str(uuid.uuid4()), {"tags": 1}, ACTOR))[0] == 404
    for refused in ({"status": "weird"}, {"framework": "f" * 101}):
        assert answer(ctl.update_model(a["id"], refused, ACTOR))[0] == 422
    assert (ModelModel.find(a["id"]).status, ModelModel.find(a["id"]).framework) == ("staging", "xgboost")


def test_update_with_null_clears_what_may_be_empty(ctl):
    a = create(ctl, "gamma", description="old", framework_version="2.1", tags=["x"], config={"a": 1},
               feature_importance={"f": 0.5}, metrics={"acc": 1.0}, status="staging")
    cleared = dict.fromkeys(["description", "framework_version", "tags", "config", "feature_importance"])
    kept = ["name", "version", "type", "framework", "status", "metrics"]
    status, got = answer(ctl.update_model(a["id"], {**cleared, **dict.fromkeys(kept)}, ACTOR))
    assert status == 200 and {f: got["data"][f] for f in cleared} == cleared
    stored = ModelModel.find(a["id"]).to_dict()
    assert {f: stored[f] for f in cleared} == cleared
    assert {f: stored[f] for f in kept} == {f: a[f] for f in kept}


def test_refused_saves_answer_500_without_a_log_line(ctl, failing_table, caplog):
    a = create(ctl, "alpha")
    failing_table("models")
    with caplog.at_level(logging.INFO, logger="ModelController"):
        for call, message in [
            (lambda: ctl.create_model({"name": "n", "version": "1", "type": "t", "framework": "f"}, ACTOR),
             "Failed to create model"),
            (lambda: ctl.update_model(a["id"], {"description": "d"}, ACTOR), "Failed to update model"),
            (lambda: ctl.update_model_status(a["id"], "staging", ACTOR), "Failed to update model status"),
            (lambda: ctl.update_model_metrics(a["id"], {}, ACTOR), "Failed to update model metrics"),
        ]:
            assert answer(call()) == (500, {"success": False, "message": message, "error_code": "INTERNAL_ERROR"})
    assert lines(caplog, "ModelController") == []


def test_status_and_metrics(ctl, caplog):
    a = create(ctl, "alpha", metrics={"old": 1})
    for bad in ["Staging", " staging", ""]:
        assert answer(ctl.update_model_status(a["id"], bad, ACTOR))[1] == {
            "success": False, "error_code": "VALIDATION_ERROR",
            "message": "Invalid status. Must be one of: development, staging, production, deprecated"}
    assert answer(ctl.update_model_status(str(uuid.uuid4()), "bad", ACTOR))[0] == 404
    with caplog.at_level(logging.INFO, logger="ModelController"):
        for s in ["deprecated", "development", "development"]:
            status, got = answer(ctl.update_model_status(a["id"], s, ACTOR))
            assert status == 200 and got["data"]["status"] == s
        status, got = answer(ctl.update_model_metrics(a["id"], {"new": 2}, ACTOR))
    assert (got["message"], got["data"]["metrics"]) == ("Model metrics updated successfully", {"new": 2})
    assert answer(ctl.update_model_metrics(a["id"], {}, ACTOR))[1]["data"]["metrics"] == {}
    assert lines(caplog, "ModelController") == [
        f"Info in model_status_update: Model alpha status updated to deprecated (User: {ACTOR})",
        f"Info in model_status_update: Model alpha status updated to development (User: {ACTOR})",
        f"Info in model_status_update: Model alpha status updated to development (User: {ACTOR})",
        f"Info in model_metrics_update: Model alpha metrics updated (User: {ACTOR})"]
    assert answer(ctl.update_model_metrics(str(uuid.uuid4()), {}, ACTOR))[0] == 404


def test_list_queries(ctl):
    create(ctl, "p", status="production", framework="torch", type="Regression")
    create(ctl, "s", status="staging", description="50% off")
    assert [m["name"] for m in answer(ctl.get_active_models())[1]["data"]] == ["p"]
    status, got = answer(ctl.get_models_by_type("regression"))
    assert (status, got) == (200, {"success": True, "data": [],
                                   "message": "Models of type 'regression' retrieved successfully"})
    assert answer(ctl.get_models_by_framework("torch"))[1]["message"] == \
        "Models using framework 'torch' retrieved successfully"
    assert [m["name"] for m in answer(ctl.get_models_by_framework("torch"))[1]["data"]] == ["p"]
    got = answer(ctl.search_models(""))[1]
    assert got["message"] == "Search results for '' retrieved successfully" and [m["name"] for m in got["data"]] == ["s", "p"]
    assert [m["name"] for m in answer(ctl.search_models("%", 5))[1]["data"]] == ["s"]  # plain text
    assert answer(ctl.search_models("", 0))[1]["data"] == []


def test_delete_and_statistics(ctl, caplog):
    from korvane_ai.model.fitting_records import TrainingModel
    from korvane_ai.model.forecast_records import PredictionModel
    from korvane_ai.model.replay_records import BacktestModel

    trained, tested, predicted = create(ctl, "t"), create(ctl, "b"), create(ctl, "p", model_size_bytes=1048576)
    for record in (TrainingModel(model_id=trained["id"], name="run"), BacktestModel(model_id=trained["id"], name="b"),
                   BacktestModel(model_id=tested["id"], name="bt"), PredictionModel(model_id=predicted["id"]),
                   PredictionModel(model_id=predicted["id"])):
        assert record.save() is True
    assert answer(ctl.delete_model(trained["id"], ACTOR)) == (400, {
        "success": False, "message": "Cannot delete model that has training sessions", "error_code": "MODEL_IN_USE"})
    assert answer(ctl.delete_model(tested["id"], ACTOR))[1]["message"] == \
        "Cannot delete model that has backtest sessions"
    status, got = answer(ctl.get_model_stats(predicted["id"]))
    stored = ModelModel.find(predicted["id"])
    assert (status, got["message"]) == (200, "Model statistics retrieved successfully")
    assert list(got["data"].items()) == [
        ("model_id", predicted["id"]), ("name", "p"), ("version", "1.0"), ("type", "classification"),
        ("framework", "xgboost"), ("status", "development"), ("created_at", stored.created_at.isoformat()),
        ("updated_at", stored.updated_at.isoformat()), ("model_size_mb", 1.0), ("is_production_ready", False),
        ("training_sessions_count", 0), ("backtest_sessions_count", 0), ("predictions_count", 2)]
    counts = answer(ctl.get_model_stats(trained["id"]))[1]["data"]
    assert (counts["training_sessions_count"], counts["backtest_sessions_count"], counts["model_size_mb"]) == (1, 1, 0.0)
    with caplog.at_level(logging.INFO, logger="ModelController"):
        assert answer(ctl.delete_model(predicted["id"], ACTOR)) == (
            200, {"success": True, "message": "Model deleted successfully", "data": None})
    assert lines(caplog, "ModelController") == [f"Info in model_deletion: Model p v1.0 deleted (User: {ACTOR})"]
    assert ModelModel.find(predicted["id"]) is None
    for call in (ctl.get_model_stats(predicted["id"]), ctl.delete_model(predicted["id"], ACTOR)):
        assert answer(call)[0] == 404


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.create_model({}, None), "user_id"),
    (lambda c: c.get_model(5), "model_id"),
    (lambda c: c.get_models(page=1.0), "page"),
    (lambda c: c.get_models(search=["x"]), "search"),
    (lambda c: c.update_model("i", None, "u"), "update_data"),
    (lambda c: c.update_model_metrics("i", [], "u"), "metrics"),
    (lambda c: c.search_models(None), "query"),
    (lambda c: c.search_models("q", True), "limit"),
    (lambda c: c.get_models_by_type(None), "model_type"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(ModelController())


@pytest.mark.parametrize("call, context, user, message", [
    (lambda c: c.get_models(), "get_models", None, "Failed to retrieve models"),
    (lambda c: c.update_model("i", {}, "u-1"), "update_model", "u-1", "Failed to update model"),
    (lambda c: c.get_active_models(), "get_active_models", None, "Failed to retrieve active models"),
    (lambda c: c.search_models("q"), "search_models", None, "Failed to search models"),
    (lambda c: c.get_model_stats("i"), "get_model_stats", None, "Failed to retrieve model statistics"),
])
def test_database_failure(pg_env, monkeypatch, caplog, call, context, user, message):
    monkeypatch.setenv("POSTGRES_DB", "korvane_no_such_database")
    with caplog.at_level(logging.ERROR, logger="ModelController"):
        assert answer(call(ModelController())) == (
            500, {"success": False, "message": message, "error_code": "INTERNAL_ERROR"})
    (line,) = lines(caplog, "ModelController")
    assert line.startswith(f"Error in {context}: ") and line.endswith(f" (User: {user})" if user else "")
