"""Prediction request records on the real server."""
import datetime as dt
import uuid

import pytest

from korvane_ai.model.forecast_records import PredictionModel

IDS = ("id", "user_id", "model_id", "broker_id", "symbol_id", "timeframe_id")


def new_request(ids, **extra):
    r = PredictionModel(model_id=ids["model"], user_id=str(uuid.uuid4()), symbol_id=ids["symbol"],
                        timeframe_id=ids["hour"], session_id="s-1", input_data={"a": 1}, **extra)
    assert r.save()
    return r


def test_construction():
    texts = {k: str(uuid.uuid4()) for k in IDS}
    r = PredictionModel(session_id=texts["id"], **texts)
    assert all(getattr(r, k) == uuid.UUID(texts[k]) for k in IDS) and r.session_id == texts["id"]
    assert r.status is None and r.request_timestamp is None
    assert repr(PredictionModel()) == "<PredictionModel(id='None', status='None', model_id='None')>"
    with pytest.raises(ValueError):
        PredictionModel(user_id="nope")


def test_new_request_state_changes_and_finders(rec_db):
    r = new_request(rec_db)
    assert r.status == "pending" and r.request_timestamp is not None and r.is_pending()
    assert [x.id for x in PredictionModel.get_pending_requests()] == [r.id]
    assert [x.id for x in PredictionModel.get_predictions_by_session("s-1")] == [r.id]
    assert [x.id for x in PredictionModel.get_requests_by_model(rec_db["model"])] == [r.id]
    with pytest.raises(TypeError):
        PredictionModel.get_requests_by_user(uuid.UUID(int=1))
    assert r.start_processing() and r.is_processing() and r.can_cancel()
    for bad in (1.5, True):
        with pytest.raises(TypeError):
            r.complete_prediction(bad)
    assert r.status == "processing"
    assert r.complete_prediction() and r.processing_time_ms is None
    assert r.complete_prediction(0) and PredictionModel.find(str(r.id)).processing_time_ms == 0
    assert not r.can_cancel()
    with pytest.raises(TypeError):
        r.fail_prediction(None)
    assert r.fail_prediction("boom") and (r.status, r.error_message) == ("failed", "boom")
    assert r.update_status("pending") and r.cancel() and PredictionModel.find(str(r.id)).status == "cancelled"
    assert [x.id for x in PredictionModel.get_requests_by_user(str(r.user_id))] == [r.id]


def test_results_and_feedback(rec_db):
    r = new_request(rec_db)
    assert r.get_results() is None and r.get_feedback() is None
    assert r.add_feedback({"actual_value": 1.0, "is_correct": True}) is False  # nothing to judge yet
    assert r.add_result({"prediction_value": 0.7, "confidence": 0.9, "model_version": "v2", "note": "x"})
    result = r.get_results()
    assert result == r.get_prediction_result()
    assert (result["prediction_value"], result["model_version"], result["metadata"]) == (0.7, "v2", {"note": "x"})
    assert isinstance(result["id"], str) and result["request_id"] == str(r.id)
    assert r.add_feedback({"actual_value": 0.0, "is_correct": False, "comments": "off", "source": "desk"})
    fb = r.get_feedback()
    assert (fb["actual_value"], fb["is_correct"], fb["result_id"], fb["metadata"]) == (0.0, False, result["id"],
                                                                                      {"source": "desk"})
    assert r.add_result({"prediction_value": "BUY", "confidence": 1}) is False  # refused by the column type
    with pytest.raises(TypeError):
        r.add_result([("prediction_value", 1)])


@pytest.mark.parametrize("ms, text", [
    (None, "N/A"), (0, "N/A"), (1, "1ms"), (999, "999ms"), (1000, "1.00s"), (1234, "1.23s"), (1500, "1.50s"),
    (65000, "65.00s"), (3600000, "3600.00s"), (-5, "-5ms"),
])
def test_processing_time_text(ms, text):
    assert PredictionModel(processing_time_ms=ms).get_processing_time_formatted() == text


@pytest.mark.parametrize("ago, minutes, expired, expired_120", [
    (None, 0, False, False), (59 * 60 + 59.9, 59, False, False), (60 * 60 + 0.5, 60, False, False),
    (61 * 60 + 1, 61, True, False), (-30, 0, False, False), (-90, -1, False, False),
])
def test_age_and_expiry(ago, minutes, expired, expired_120):
    stamp = None if ago is None else dt.datetime.now() - dt.timedelta(seconds=ago)
    r = PredictionModel(request_timestamp=stamp)
    assert (r.get_age_minutes(), r.is_expired(), r.is_expired(120)) == (minutes, expired, expired_120)
    assert r.get_age_hours() == minutes / 60
    left = r.get_expires_in_hours()
    if ago is None:
        assert left is None
    else:
        assert left == pytest.approx(max(0.0, (3660 - ago) / 3600), abs=1e-3)
    for bad in (None, True):
        with pytest.raises(TypeError):
            r.is_expired(bad)


@pytest.mark.parametrize("field, value, size", [
    ("input_features", {"a": 1, "b": 2, "c": 3}, 3), ("input_features", [1, 2, 3, 4, 5], 5),
    ("input_features", {}, 0), ("input_features", None, 0), ("input_features", "abc", 0),
    ("input_data", {"a": 1}, 8), ("input_data", {"k": "é"}, 15), ("input_data", "abc", 5),
    ("input_data", {}, 0), ("input_data", None, 0), ("input_data", {"u": uuid.uuid4()}, 0),
    ("input_data", {"x": 2.0, "n": [True, None]}, 29),
])
def test_input_measures(field, value, size):
    r = PredictionModel(**{field: value})
    got = r.get_input_features_count() if field == "input_features" else r.get_input_data_size()
    assert got == size
