"""MarketDataController over the migrated database."""
import datetime
import logging
import uuid

import pytest

from korvane_ai.controller.quotes_service import MarketDataController
from korvane_ai.model.quotes_records import MarketDataModel
from korvane_ai.model.symbol_model import SymbolModel
from korvane_ai.model.timeframe_model import TimeframeModel

from .conftest import answer, lines

ACTOR = str(uuid.uuid4())
START = datetime.datetime(2024, 1, 1)


@pytest.fixture
def ctl(service_db):
    return MarketDataController()


@pytest.fixture
def ids(service_db):
    symbol = SymbolModel(symbol="AAPL", name="Apple")
    timeframe = TimeframeModel(name="1h", minutes=60)
    assert symbol.save() and timeframe.save()
    return str(symbol.id), str(timeframe.id)


def bar(ids, hour, close=100.0, **extra):
    return {"symbol_id": ids[0], "timeframe_id": ids[1], "time": (START + datetime.timedelta(hours=hour)).isoformat(),
            "open": close, "high": close + 1, "low": close - 1, "close": close, "volume": 10, **extra}


def stored(ids, n):
    assert MarketDataModel.bulk_insert([bar(ids, h, 100.0 + h) for h in range(n)]) == n


def test_insert(ctl, ids, caplog):
    with caplog.at_level(logging.INFO, logger="MarketDataController"):
        status, got = answer(ctl.insert_market_data([bar(ids, 0), bar(ids, 1, close=5)], ACTOR))
    assert (status, got) == (200, {"success": True, "message": "Successfully inserted 2 market data points",
                                   "data": {"inserted_count": 2}})
    assert lines(caplog, "MarketDataController") == [
        f"Info in market_data_insert: Inserted 2 market data points (User: {ACTOR})"]
    # The same bar again updates it (the upsert's key is time, symbol and timeframe).
    assert answer(ctl.insert_market_data([bar(ids, 1, close=7)], ACTOR))[1]["data"] == {"inserted_count": 1}
    assert [b.close for b in MarketDataModel.get_latest_data(*ids)] == [7.0, 100.0]


@pytest.mark.parametrize("items, message", [
    ([], "Market data list cannot be empty"),
    ([{"symbol_id": "s", "timeframe_id": "t", "time": "x", "open": 1, "high": 1, "low": 1, "close": 1},
      {"volume": 1}], "Data point 0: Missing fields: volume"),
    ([{"symbol_id": 1, "close": None, "volume": "v"}], "Data point 0: Missing fields: timeframe_id, time, open, "
                                                        "high, low, close"),
    ([{"symbol_id": "s", "timeframe_id": "t", "time": "x", "open": 1, "high": 1.5, "low": True, "close": 1,
       "volume": 1},
      {"symbol_id": 5, "timeframe_id": "t", "time": "x", "open": "1", "high": 1, "low": 1, "close": 1, "volume": 1}],
     "Data point 1: Invalid field types: symbol_id (expected str, got int), open (expected int or float, got str)"),
])
def test_insert_refusals(ctl, items, message):
    assert answer(ctl.insert_market_data(items, ACTOR)) == (
        422, {"success": False, "message": message, "error_code": "VALIDATION_ERROR"})


def test_insert_keeps_bar_columns_and_stores_a_flag_as_its_number(ctl, ids):
    items = [bar(ids, 0, note="x", created_at="2000-01-01T00:00:00"), bar(ids, 1, low=True, volume=False)]
    status, got = answer(ctl.insert_market_data(items, ACTOR))
    assert (status, got["data"]) == (200, {"inserted_count": 2})
    first, second = sorted(MarketDataModel.get_latest_data(*ids), key=lambda b: b.time)
    assert first.created_at.year > 2000 and not hasattr(first, "note")
    assert (second.low, second.volume) == (1.0, 0.0)


def test_prices_beyond_the_float_range_are_refused(ctl, ids):
    items = [bar(ids, 0), bar(ids, 1, high=10**400, volume=-(10**309))]
    assert answer(ctl.insert_market_data(items, ACTOR)) == (422, {
        "success": False, "message": "Data point 1: Numbers out of range: high (beyond the float range), "
                                     "volume (beyond the float range)", "error_code": "VALIDATION_ERROR"})
    assert MarketDataModel.get_latest_data(*ids) == []
    stored(ids, 1)
    status, got = answer(ctl.update_market_data(*ids, START.isoformat(), {"close": 1, "ask": 10**400}, ACTOR))
    assert (status, got["message"], got["details"]) == (
        422, "Validation failed: Numbers out of range: ask (beyond the float range)",
        {"invalid_fields": ["ask (beyond the float range)"]})
    assert [(b.close, b.ask) for b in MarketDataModel.get_data(*ids)] == [(100.0, None)]
    # The largest int a float holds is a price all the same.
    big = int(1.7976931348623157e308)
    assert answer(ctl.update_market_data(*ids, START.isoformat(), {"ask": big}, ACTOR))[0] == 200
    assert answer(ctl.insert_market_data([bar(ids, 1, high=big)], ACTOR))[0] == 200


def test_update_stores_a_flag_as_its_number(ctl, ids):
    stored(ids, 1)
    status, got = answer(ctl.update_market_data(*ids, START.isoformat(), {"low": True, "volume": False}, ACTOR))
    assert (status, got["data"]["low"], got["data"]["volume"]) == (200, 1, 0)
    assert [(b.low, b.volume) for b in MarketDataModel.get_data(*ids)] == [(1.0, 0.0)]


@pytest.mark.parametrize("items", [
    lambda ids: [bar(ids, 0), bar(ids, 1, symbol_id=str(uuid.uuid4()))],  # no such symbol: the whole list fails
    lambda ids: [bar(ids, 0), "not a map"],
])
def test_failed_insert_stores_nothing_and_answers_500(ctl, ids, caplog, items):
    with caplog.at_level(logging.ERROR, logger="MarketDataController"):
        assert answer(ctl.insert_market_data(items(ids), ACTOR)) == (
            500, {"success": False, "message": "Failed to insert market data", "error_code": "INTERNAL_ERROR"})
    assert MarketDataModel.get_latest_data(*ids) == []
    (line,) = lines(caplog, "MarketDataController")
    assert line.startswith("Error in insert_market_data: ") and line.endswith(f"(User: {ACTOR})")


def test_reads(ctl, ids):
    stored(ids, 1005)
    read = lambda call: answer(call)[1]
    got = read(ctl.get_market_data(*ids, limit=3))
    assert got["message"] == "Market data for Apple (1h) retrieved successfully"
    assert [b["close"] for b in got["data"]] == [1102.0, 1103.0, 1104.0]
    for limit, n in [(0, 1000), (-4, 1000), (10001, 1000), (1, 1), (1005, 1005)]:
        assert len(read(ctl.get_market_data(*ids, limit=limit))["data"]) == n
    window = read(ctl.get_market_data(*ids, start_date="2024-01-01T02:00:00", end_date="2024-01-01 04:00:00"))
    assert [b["close"] for b in window["data"]] == [102.0, 103.0, 104.0]
    assert len(read(ctl.get_market_data(*ids, start_date="", end_date="2024-01-01T01:00:00"))["data"]) == 2
    assert read(ctl.get_market_data(*ids, start_date="2024-02-01", end_date="2024-01-01"))["data"] == []
    latest = read(ctl.get_latest_market_data(*ids, count=2))
    assert latest["message"] == "Latest market data for Apple (1h) retrieved successfully"
    assert [b["close"] for b in latest["data"]] == [1104.0, 1103.0]
    for count, n in [(0, 100), (1001, 100), (1000, 1000)]:
        assert len(read(ctl.get_latest_market_data(*ids, count=count))["data"]) == n
    ranged = read(ctl.get_market_data_by_date_range(*ids, "2024-01-01T01:00:00", "2024-01-01T03:00:00"))
    assert ranged["message"] == "Market data for Apple (1h) in date range retrieved successfully"
    assert [b["close"] for b in ranged["data"]] == [101.0, 102.0, 103.0]
    assert answer(ctl.get_market_data_by_date_range(*ids, "2024-01-02", "2024-01-02")) == (
        422, {"success": False, "message": "Start date must be before end date", "error_code": "VALIDATION_ERROR"})
    changes = read(ctl.get_price_changes(*ids))
    assert changes["message"] == "Price changes for Apple (1h) retrieved successfully"
    assert changes["data"] == MarketDataModel.get_price_changes(*ids, periods=[1, 7, 30])
    assert read(ctl.get_price_changes(*ids, []))["data"]["changes"] == []


@pytest.mark.parametrize("call", [
    lambda c, s, t: c.get_market_data(s, t, start_date="not a date"),
    lambda c, s, t: c.get_latest_market_data(s, t),
    lambda c, s, t: c.get_market_data_by_date_range(s, t, "x", "y"),
    lambda c, s, t: c.get_price_changes(s, t),
    lambda c, s, t: c.update_market_data(s, t, "bad time", {"open": "x"}, ACTOR),
    lambda c, s, t: c.delete_market_data(s, t, "bad time", ACTOR),
    lambda c, s, t: c.get_market_data_statistics(s, t, "bad"),
])
def test_symbol_first_then_timeframe(ctl, ids, call):
    assert answer(call(ctl, str(uuid.uuid4()), "nope")) == (
        404, {"success": False, "message": "Symbol not found", "error_code": "SYMBOL_NOT_FOUND"})
    assert answer(call(ctl, ids[0], str(uuid.uuid4()))) == (
        404, {"success": False, "message": "Timeframe not found", "error_code": "TIMEFRAME_NOT_FOUND"})


def test_unreadable_dates_answer_500(ctl, ids, caplog):
    with caplog.at_level(logging.ERROR, logger="MarketDataController"):
        assert answer(ctl.get_market_data_by_date_range(*ids, "first of May", "2024-01-01"))[1] == {
            "success": False, "message": "Failed to retrieve market data by date range", "error_code": "INTERNAL_ERROR"}
    (line,) = lines(caplog, "MarketDataController")
    assert line.startswith("Error in get_market_data_by_date_range: Invalid date 'first of May'")


def test_update_and_delete(ctl, ids, caplog):
    stored(ids, 3)
    when = "2024-01-01T01:00:00"
    assert answer(ctl.update_market_data(*ids, "2024-01-05T00:00:00", {}, ACTOR)) == (
        404, {"success": False, "message": "Market data point not found", "error_code": "NOT_FOUND"})
    status, got = answer(ctl.update_market_data(*ids, when, {"close": "high", "volume": [1]}, ACTOR))
    assert (status, got["details"]) == (422, {"invalid_fields": ["close (expected int or float, got str)",
                                                                 "volume (expected int or float, got list)"]})
    with caplog.at_level(logging.INFO, logger="MarketDataController"):
        status, got = answer(ctl.update_market_data(
            *ids, when, {"close": 99, "vwap": 98.5, "time": "2030-01-01T00:00:00", "symbol_id": str(uuid.uuid4()),
                         "nope": 1}, ACTOR))
        assert (status, got["message"]) == (200, "Market data updated successfully")
        assert (got["data"]["close"], got["data"]["vwap"], got["data"]["time"]) == (99, 98.5, when)
        assert answer(ctl.delete_market_data(*ids, "2024-01-01T02:00:00", ACTOR)) == (
            200, {"success": True, "message": "Market data deleted successfully", "data": None})
    assert lines(caplog, "MarketDataController") == [
        f"Info in market_data_update: Updated market data for Apple at {when} (User: {ACTOR})",
        f"Info in market_data_delete: Deleted market data for Apple at 2024-01-01T02:00:00 (User: {ACTOR})"]
    assert [(b.close, b.vwap) for b in MarketDataModel.get_data(*ids)] == [(100.0, None), (99.0, 98.5)]
    assert answer(ctl.delete_market_data(*ids, "2024-01-01T02:00:00", ACTOR))[0] == 404


def test_statistics_catalogues_and_summary(ctl, ids):
    stored(ids, 5)
    got = answer(ctl.get_market_data_statistics(*ids, start_date="", end_date="2024-01-01T02:00:00"))[1]
    assert got["message"] == "Market data statistics for Apple (1h) retrieved successfully"
    assert got["data"] == answer(ctl.get_market_data_statistics(*ids, end_date="2024-01-01T02:00:00"))[1]["data"]
    assert got["data"]["bar_count"] == 3
    symbols = answer(ctl.get_available_symbols())[1]
    assert symbols["message"] == "Available symbols retrieved successfully"
    assert [s["name"] for s in symbols["data"]] == ["Apple"]
    assert [t["name"] for t in answer(ctl.get_available_timeframes())[1]["data"]] == ["1h"]
    summary = answer(ctl.get_market_data_summary())[1]
    assert summary["message"] == "Market data summary retrieved successfully"
    assert summary["data"] == MarketDataModel.get_summary()


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.get_market_data(1, "t"), "symbol_id"),
    (lambda c: c.get_market_data("s", "t", limit=True), "limit"),
    (lambda c: c.get_latest_market_data("s", "t", count=1.0), "count"),
    (lambda c: c.get_price_changes("s", "t", (1, 7)), "periods"),
    (lambda c: c.insert_market_data(({},), ACTOR), "market_data_list"),
    (lambda c: c.update_market_data("s", "t", "x", None, ACTOR), "update_data"),
    (lambda c: c.get_market_data_statistics("s", "t", 5), "start_date"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(MarketDataController())
