"""Market data records on the real server: upserts, finders, measures and figures."""
import datetime as dt
import decimal
import logging
import uuid

import numpy
import psycopg2
import pytest

from korvane_ai.model.quotes_records import MarketDataModel
from korvane_ai.model.symbol_model import SymbolModel
from korvane_ai.model.timeframe_model import TimeframeModel

T0 = dt.datetime(2024, 1, 2, 3, 0)


def bar(ids, hours, close, tf="hour", **extra):
    row = dict(time=T0 + dt.timedelta(hours=hours), symbol_id=ids["symbol"], timeframe_id=ids[tf],
               open=close - 1, high=close + 2, low=close - 2, close=close, volume=100.0 + hours)
    row.update(extra)
    return row


def count(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM market_data")
        return cur.fetchone()[0]


def test_upsert_updates_a_bar_and_rolls_back_a_bad_list(rec_db, pg_conn, caplog):
    assert MarketDataModel.insert_bulk_data([]) is True
    broker = None
    assert MarketDataModel.insert_bulk_data([bar(rec_db, 0, 10.0, ignored="x"), bar(rec_db, 1, 11.0)])
    # an existing bar takes the new prices and volume; its broker stays
    assert MarketDataModel.insert_bulk_data([bar(rec_db, 1, 12.5, volume=7.0, broker_id=str(uuid.uuid4()))])
    (b,) = [r for r in MarketDataModel.get_latest_data(rec_db["symbol"], rec_db["hour"]) if r.close == 12.5]
    assert (b.volume, b.broker_id, count(pg_conn)) == (7.0, broker, 2)
    with caplog.at_level(logging.ERROR):
        ok = MarketDataModel.insert_bulk_data([bar(rec_db, 5, 1.0), bar(rec_db, 6, 2.0), {"time": None}])
    assert ok is False and count(pg_conn) == 2  # nothing of the failed list stayed
    assert any(m.startswith("Failed to insert bulk market data: ") for m in caplog.messages)
    with pytest.raises(TypeError):
        MarketDataModel.insert_bulk_data([bar(rec_db, 7, 1.0), "not a map"])


def test_bulk_insert_counts_and_keeps_only_bar_columns(rec_db, pg_conn):
    assert MarketDataModel.bulk_insert([bar(rec_db, h, 10.0 + h) for h in range(3)]) == 3
    # Keys that are no column are left out; a flag is stored as its number, through COPY and
    # through psycopg2 (an aware time sends its bar that way).
    aware = (T0 + dt.timedelta(hours=10)).astimezone(dt.timezone(dt.timedelta(hours=5)))
    assert MarketDataModel.bulk_insert([bar(rec_db, 9, True, extra=1, created_at=dt.datetime(2000, 1, 1)),
                                        dict(bar(rec_db, 10, True, ask=False), time=aware)]) == 2
    with pg_conn.cursor() as cur:
        cur.execute("SELECT close, open, ask, created_at > '2001-01-01' FROM market_data WHERE time >= %s "
                    "ORDER BY time", (T0 + dt.timedelta(hours=9),))
        assert cur.fetchall() == [(1.0, 0.0, None, True), (1.0, 0.0, 0.0, True)]
    with pytest.raises(Exception):
        MarketDataModel.bulk_insert([bar(rec_db, 11, 1.0), dict(bar(rec_db, 12, 1.0), time=None)])
    assert count(pg_conn) == 5 and MarketDataModel.bulk_insert([]) == 0


def stored(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT time, close FROM market_data ORDER BY time")
        return [(t, repr(c)) for t, c in cur.fetchall()]


def test_upsert_reads_values_as_parameters_would(rec_db, pg_conn):
    plus5 = dt.datetime(2024, 1, 5, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=5)))
    cases = [  # (time, close) given -> (time, close) stored
        ("2024-01-01 03:00:00Z", 1.5, dt.datetime(2024, 1, 1, 3), 1.5),  # a zone in text is ignored
        (dt.datetime(2024, 1, 2, 4, 0, 0, 123456), decimal.Decimal("1.25"), dt.datetime(2024, 1, 2, 4, 0, 0, 123456), 1.25),
        (dt.date(2024, 1, 3), numpy.float64(2.5), dt.datetime(2024, 1, 3), 2.5),
        (dt.datetime(2024, 1, 4), 10 ** 20, dt.datetime(2024, 1, 4), 1e20),
        (plus5, 7, plus5.astimezone().replace(tzinfo=None), 7.0),  # an aware time in the session's zone
        (dt.datetime(2024, 1, 6), float("nan"), dt.datetime(2024, 1, 6), float("nan")),
        (dt.datetime(2024, 1, 7), float("-inf"), dt.datetime(2024, 1, 7), float("-inf")),
        (dt.datetime(2024, 1, 8), 0.1 + 0.2, dt.datetime(2024, 1, 8), 0.1 + 0.2),
    ]
    rows = [dict(time=t, symbol_id=uuid.UUID(rec_db["symbol"]), timeframe_id=rec_db["hour"], close=c)
            for t, c, _, _ in cases]
    assert MarketDataModel.bulk_insert(rows) == len(cases)
    assert stored(pg_conn) == sorted((t, repr(c)) for _, _, t, c in cases)


def test_upsert_repeats_and_failures(rec_db, pg_conn):
    assert MarketDataModel.bulk_insert([bar(rec_db, 0, 10.0), bar(rec_db, 0, 11.0), bar(rec_db, 1, 5.0)]) == 3
    assert stored(pg_conn) == [(T0, "11.0"), (T0 + dt.timedelta(hours=1), "5.0")]  # the last repeat counts
    before = stored(pg_conn)
    # text cannot end a row early and add one of its own
    smuggled = "1\t0\n" + "\t".join([str(T0 + dt.timedelta(hours=9)), rec_db["symbol"], "\\N", rec_db["hour"]]
                                    + ["1"] * 9)
    bad_lists = [
        [bar(rec_db, 2, 1.0), bar(rec_db, 3, 1.0, ask=smuggled)],
        [bar(rec_db, h, 1.0) for h in range(2, 3000)] + [dict(bar(rec_db, 3000, 1.0), close="x")],  # refused by the server
        [bar(rec_db, 2, decimal.Decimal(1)), dict(bar(rec_db, 3, 1.0), close=object())],        # refused by psycopg2
        [bar(rec_db, 2, 1.0), dict(bar(rec_db, 3, 1.0), symbol_id=str(uuid.uuid4()))],  # no such symbol
    ]
    for bad in bad_lists:
        assert MarketDataModel.insert_bulk_data(bad) is False
        assert stored(pg_conn) == before
    with pytest.raises(ValueError, match="NUL"):
        MarketDataModel.bulk_insert([bar(rec_db, 2, 1.0, time="2024-01-01\x00")])


def test_finders(rec_db):
    MarketDataModel.bulk_insert([bar(rec_db, h, 10.0 + h) for h in range(5)] + [bar(rec_db, 0, 50.0, tf="day")])
    s, h = rec_db["symbol"], rec_db["hour"]
    latest = MarketDataModel.get_latest_data(s, h, limit=2)
    assert [r.close for r in latest] == [14.0, 13.0] and isinstance(latest[0].symbol_id, uuid.UUID)
    assert MarketDataModel.get_latest_data(s, h, 0) == []
    rng = MarketDataModel.get_data_by_date_range(s, h, T0 + dt.timedelta(hours=1), T0 + dt.timedelta(hours=3))
    assert [r.close for r in rng] == [11.0, 12.0, 13.0]
    assert len(MarketDataModel.get_data_by_symbol(s)) == 6 and len(MarketDataModel.get_data_by_timeframe(h)) == 5
    got = MarketDataModel.get_data(symbol_id=s, timeframe_id=h, start_date=T0 + dt.timedelta(hours=1), limit=2)
    assert [r.close for r in got] == [13.0, 14.0]
    assert [r.close for r in MarketDataModel.get_data(s, h, None, T0 + dt.timedelta(hours=1))] == [10.0, 11.0]
    for call in (lambda: MarketDataModel.get_latest_data(uuid.UUID(s), h),
                 lambda: MarketDataModel.get_latest_data(s, h, count=5),
                 lambda: MarketDataModel.get_latest_data(s, h, True)):
        with pytest.raises(TypeError):
            call()
    assert repr(latest[0]) == f"<MarketDataModel(symbol_id='{s}', timeframe_id='{h}', time='2024-01-02 07:00:00')>"


def test_found_bar_saves_and_deletes_its_row(rec_db, pg_conn):
    MarketDataModel.bulk_insert([bar(rec_db, h, 10.0 + h) for h in range(2)])
    s, h = rec_db["symbol"], rec_db["hour"]
    point = MarketDataModel.find_by_time(symbol_id=s, timeframe_id=h, time=T0 + dt.timedelta(hours=1))
    assert point.close == 11.0 and MarketDataModel.find_by_time(s, h, T0 + dt.timedelta(hours=9)) is None
    point.close = 99.0
    assert point.save() and MarketDataModel.find_by_time(s, h, T0 + dt.timedelta(hours=1)).close == 99.0
    assert count(pg_conn) == 2 and point.to_dict()["time"] == "2024-01-02T04:00:00"
    assert point.delete() and count(pg_conn) == 1
    assert MarketDataModel.find_by_time(s, h, T0).close == 10.0


def test_gaps(rec_db):
    s, h = rec_db["symbol"], rec_db["hour"]
    MarketDataModel.bulk_insert([bar(rec_db, 0, 1.0), bar(rec_db, 2, 1.0),
                                 dict(bar(rec_db, 3, 1.0), time=T0 + dt.timedelta(hours=3, minutes=5))])
    gaps = MarketDataModel.get_data_gaps(s, h, T0, T0 + dt.timedelta(hours=3))
    assert [(g["expected_time"].hour, g["status"]) for g in gaps] == [(4, "missing"), (6, "missing")]
    assert MarketDataModel.get_data_gaps(s, str(uuid.uuid4()), T0, T0 + dt.timedelta(hours=3)) == []
    assert MarketDataModel.get_data_gaps(s, h, T0 + dt.timedelta(hours=3), T0) == []


@pytest.mark.parametrize("fields, expect", [
    (dict(open=10, close=10.5, high=15, low=10), dict(get_price_range=5, is_doji=False, get_body_size=0.5)),
    (dict(open=10, close=10.4, high=15, low=10), dict(is_doji=True)),
    (dict(open=12, close=10, high=13, low=9), dict(get_body_size=2, is_doji=False, is_bearish=True,
                                                   is_bullish=False, get_upper_shadow=1, get_lower_shadow=1)),
    (dict(open=None, close=10, high=None, low=8), dict(get_lower_shadow=-8, get_upper_shadow=0.0,
                                                       get_price_range=0.0, is_doji=True, is_bullish=None)),
    (dict(open=10, close=0, high=11, low=9), dict(get_price_range_percentage=0.0, is_bullish=0)),
    (dict(open=10, close=10, high=11, low=9), dict(get_price_range_percentage=20.0, is_bullish=False,
                                                   is_bearish=False)),
])
def test_candle_measures(fields, expect):
    b = MarketDataModel(**fields)
    got = {k: getattr(b, k)() for k in expect}
    assert got == expect and all(type(got[k]) is type(v) for k, v in expect.items() if v is None or isinstance(v, bool))


def test_price_and_volume_figures(rec_db):
    s, h = rec_db["symbol"], rec_db["hour"]
    assert MarketDataModel.get_latest_price(s, h) is None and MarketDataModel.get_average_volume(s, h) is None
    MarketDataModel.bulk_insert([bar(rec_db, i, 100.0 + i * 5, volume=float(i)) for i in range(30)])
    assert MarketDataModel.get_latest_price(s, h) == 245.0
    assert MarketDataModel.get_price_change(s, h) == 5.0 and MarketDataModel.get_price_change(s, h, 0) == 0.0
    assert MarketDataModel.get_price_change(s, h, 30) is None
    assert MarketDataModel.get_price_change_percentage(s, h, periods=29) == pytest.approx(145.0)
    assert MarketDataModel.get_average_volume(s, h) == sum(range(10, 30)) / 20
    span = (T0 + dt.timedelta(hours=2), T0 + dt.timedelta(hours=4))
    assert MarketDataModel.get_high_low(s, h, *span) == {"high": 122.0, "low": 108.0}
    assert MarketDataModel.get_high_low(s, h, T0 - dt.timedelta(days=9), T0 - dt.timedelta(days=8)) is None
    assert [r["volume"] for r in MarketDataModel.get_volume_data(s, h, *span)] == [2.0, 3.0, 4.0]
    changes = MarketDataModel.get_price_changes(s, h)
    assert changes["latest_price"] == 245.0
    assert [(c["periods"], c["change"]) for c in changes["changes"]] == [(1, 5.0), (7, 35.0), (30, None)]
    assert MarketDataModel.get_price_changes(s, h, [])["changes"] == []
    stats = MarketDataModel.get_statistics(s, h, start_date=span[0], end_date=span[1])
    assert (stats["bar_count"], stats["highest_high"], stats["first_time"]) == (3, 122.0, "2024-01-02T05:00:00")
    assert stats["price_change"] == 120.0 - 109.0
    summary = MarketDataModel.get_summary()
    assert summary["total_bars"] == 30 and summary["series"][0]["symbol_id"] == s


def test_symbol_and_timeframe_records(rec_db):
    sym = SymbolModel.find(rec_db["symbol"])
    assert sym.name == "Abc Corp" and sym.to_dict()["id"] == rec_db["symbol"]
    assert sorted(t.name for t in TimeframeModel.all()) == ["1d", "1h"]
    assert TimeframeModel(id=rec_db["day"]).id == uuid.UUID(rec_db["day"])


def test_bulk_insert_of_a_bar_listed_twice_and_of_odd_values(rec_db, pg_conn):
    """One COPY and one upsert: a repeated bar ends as row-by-row upserts leave it (first broker, last
    prices); aware times arrive as local times and floats unchanged; one bad value stores nothing."""
    first, last = str(uuid.uuid4()), str(uuid.uuid4())
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO brokers (id, name) VALUES (%s, 'first'), (%s, 'last')", (first, last))
    aware = (T0 + dt.timedelta(hours=3)).astimezone(dt.timezone(dt.timedelta(hours=5)))
    assert MarketDataModel.bulk_insert([
        bar(rec_db, 0, 1.0, broker_id=first), bar(rec_db, 1, 0.1 + 0.2, volume=1e300),
        bar(rec_db, 0, 2.0, broker_id=last), dict(bar(rec_db, 0, 0.0), time=aware)]) == 4
    bars = {b.time: b for b in MarketDataModel.get_data(rec_db["symbol"], rec_db["hour"])}
    assert (bars[T0].close, str(bars[T0].broker_id)) == (2.0, first)
    assert (bars[T0 + dt.timedelta(hours=1)].close, bars[T0 + dt.timedelta(hours=1)].volume) == (0.1 + 0.2, 1e300)
    assert bars[aware.astimezone().replace(tzinfo=None)].close == 0.0
    with pytest.raises(psycopg2.DataError):
        MarketDataModel.bulk_insert([bar(rec_db, 7, 1.0), dict(bar(rec_db, 8, 1.0), symbol_id="not\ta\\uuid")])
    assert count(pg_conn) == 3
