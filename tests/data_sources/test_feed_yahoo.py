"""The Yahoo Finance loader and its cache, against the stand-in yfinance of conftest.py."""
import pandas as pd
import pytest

OHLCV = ["open", "high", "low", "close", "volume"]


def test_download_call_is_passed_through(manager, fake_yf):
    manager.load_data("yfinance", symbols="AAPL", start_date="2024-01-01", end_date="2024-02-01",
                      interval="1h", actions=True, keepna=True)
    assert fake_yf.calls == [dict(tickers=["AAPL"], start="2024-01-01", end="2024-02-01", actions=True,
                                  threads=True, group_by="column", auto_adjust=True, period=None,
                                  interval="1h", prepost=False, proxy=None, rounding=True, timeout=None,
                                  multi_level_index=True)]


@pytest.mark.parametrize("options, columns", [
    ({}, ["close", "high", "low", "open", "volume"]),
    ({"auto_adjust": False}, ["adj_close", "close", "high", "low", "open", "volume"]),
    ({"multi_level_index": False}, ["close", "high", "low", "open", "volume"]),
    ({"group_by": "ticker"}, ["close", "high", "low", "open", "volume"]),
])
def test_one_symbol_comes_back_with_single_labels(manager, fake_yf, logs, options, columns):
    df = manager.load_data("yfinance", symbols="aapl", **options)
    assert list(df.columns) == columns
    assert isinstance(df.index, pd.DatetimeIndex) and len(df) == 3
    assert df["close"].tolist() == fake_yf.bars("aapl", 3, options.get("auto_adjust", True))["Close"]
    assert not [l for l in logs.lines if l[0] == "WARNING"]
    assert logs.lines[-1] == ("INFO", "Successfully loaded yfinance data: " + str(df.shape))


@pytest.mark.parametrize("group_by", ["column", "ticker"])
def test_several_symbols_keep_a_field_ticker_layout(manager, fake_yf, logs, group_by):
    df = manager.load_data("yfinance", symbols=["MSFT", "AAPL"], auto_adjust=False, group_by=group_by)
    raw = fake_yf.download(["MSFT", "AAPL"], auto_adjust=False)
    assert isinstance(df.columns, pd.MultiIndex) and list(df.columns.names) == ["Price", "Ticker"]
    assert list(df.columns.get_level_values(0).unique()) == ["adj_close", "close", "high", "low", "open", "volume"]
    assert sorted(df["close"].columns) == ["AAPL", "MSFT"]
    for t in ("AAPL", "MSFT"):
        assert df[("close", t)].tolist() == raw[("Close", t)].tolist()
        assert df[("volume", t)].tolist() == raw[("Volume", t)].tolist()  # no filler volume
    assert not [l for l in logs.lines if l[0] == "WARNING"]


def test_cache_hit_answers_an_independent_copy(manager, fake_yf, logs):
    first = manager.load_data("yfinance", symbols="AAPL", start_date="2023-01-01")
    first.loc[:, "close"] = -1.0  # the caller's frame is its own
    logs.clear()
    again = manager.load_data("yfinance", symbols=["AAPL"], start_date="2023-01-01")
    assert len(fake_yf.calls) == 1
    assert logs.lines == [("INFO", "Loading yfinance data for symbols: ['AAPL']"),
                          ("INFO", "Using cached yfinance data")]
    assert (again["close"] > 0).all()
    again.loc[:, "close"] = -2.0
    assert (manager.load_data("yfinance", symbols="AAPL", start_date="2023-01-01")["close"] > 0).all()
    info = manager.get_cache_info()
    assert info["cache_size"] == 1
    assert info["cached_keys"][0].startswith("AAPL_2023-01-01_None_1d_None")

    manager.load_data("yfinance", symbols=["AAPL", "MSFT"])
    manager.load_data("yfinance", symbols=["MSFT", "AAPL"])
    assert manager.get_cache_info()["cache_size"] == 3 and len(fake_yf.calls) == 3
    logs.clear()
    manager.clear_cache()
    assert logs.lines == [("INFO", "YFinance cache cleared")]
    assert manager.get_cache_info() == {"cache_size": 0, "cached_keys": []}


# Options that change the bars answered get their own entry; transport options share one.
@pytest.mark.parametrize("options, downloads", [
    ({"auto_adjust": False}, 2),
    ({"prepost": True}, 2),
    ({"rounding": False}, 2),
    ({"actions": True}, 2),
    ({"group_by": "ticker"}, 2),
    ({"period": "1mo"}, 2),
    ({"interval": "1wk"}, 2),
    ({"end_date": "2024-06-01"}, 2),
    ({"threads": False, "proxy": "http://127.0.0.1:9", "timeout": 5, "progress": False}, 1),
])
def test_cache_key_covers_every_data_changing_argument(manager, fake_yf, options, downloads):
    base = manager.load_data("yfinance", symbols="AAPL", start_date="2024-01-01")
    other = manager.load_data("yfinance", symbols="AAPL", start_date="2024-01-01", **options)
    assert len(fake_yf.calls) == downloads
    assert manager.get_cache_info()["cache_size"] == downloads
    if "prepost" in options:
        assert len(other) == 4 and len(base) == 3  # the cached bars would have been wrong
    if "auto_adjust" in options:
        assert "adj_close" in other.columns and "adj_close" not in base.columns


def test_failed_download_is_logged_raised_and_not_cached(manager, fake_yf, logs):
    boom = ConnectionError("service unreachable")
    fake_yf.fail = boom
    with pytest.raises(ConnectionError) as err:
        manager.load_data("yfinance", symbols="AAPL")
    assert err.value is boom
    assert logs.lines[-1] == ("ERROR", "Error loading yfinance data: service unreachable")
    assert manager.get_cache_info()["cache_size"] == 0
    manager.load_data("yfinance", symbols="AAPL")
    assert len(fake_yf.calls) == 2 and manager.get_cache_info()["cache_size"] == 1


@pytest.mark.parametrize("kwargs, match", [
    ({"symbols": "AAPL", "start": "2024-01-01"}, "multiple values for keyword argument 'start'"),
    ({"symbols": "AAPL", "tickers": ["MSFT"]}, "multiple values for keyword argument 'tickers'"),
    ({"symbols": ["AAPL", 7]}, "expected str instance, int found"),
])
def test_failures_inside_the_guard_are_logged(manager, fake_yf, logs, kwargs, match):
    with pytest.raises(TypeError, match=match):
        manager.load_data("yfinance", **kwargs)
    assert logs.lines[-1][0] == "ERROR" and logs.lines[-1][1].startswith("Error loading yfinance data: ")
    assert fake_yf.calls == [] and manager.get_cache_info()["cache_size"] == 0


@pytest.mark.parametrize("kwargs, name", [
    ({"interval": None}, "interval"),
    ({"timeout": 1.5}, "timeout"),
    ({"timeout": True}, "timeout"),
    ({"start_date": pd.Timestamp("2024-01-01")}, "start_date"),
    ({"period": 5}, "period"),
])
def test_argument_types_are_refused_before_logging(manager, fake_yf, logs, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        manager.load_data("yfinance", symbols="AAPL", **kwargs)
    assert logs.lines == [] and fake_yf.calls == []


def test_unavailable_yfinance(manager, fake_yf, feed_hub, logs, monkeypatch):
    manager.load_data("yfinance", symbols="AAPL")
    logs.clear()
    monkeypatch.setattr(feed_hub, "is_yfinance_available", lambda: False)
    with pytest.raises(ImportError, match=r"^yfinance is not available\. Install with: pip install "
                                          r"'yfinance>=0\.2\.18,<0\.2\.60' for Python 3\.8 compatibility$"):
        manager.load_data("yfinance", symbols="AAPL")
    assert logs.lines == [] and manager.get_cache_info()["cache_size"] == 1


def test_empty_download_is_answered_and_cached(manager, fake_yf, logs):
    df = manager.load_data("yfinance", symbols="EMPTY")
    assert df.empty and list(df.columns) == ["volume"]
    assert ("WARNING", "Missing required columns: " + str(OHLCV)) in logs.lines
    manager.load_data("yfinance", symbols="EMPTY")
    assert len(fake_yf.calls) == 1


def test_current_yfinance_signature_without_proxy(manager, fake_yf, monkeypatch):
    """yfinance 1.x has no download(proxy=...): a default call must still work."""
    old = fake_yf.download

    def download(tickers, start=None, end=None, actions=False, threads=True, ignore_tz=None,
                 group_by="column", auto_adjust=True, back_adjust=False, repair=False, keepna=False,
                 progress=True, period=None, interval="1d", prepost=False, rounding=False,
                 timeout=10, session=None, multi_level_index=True):
        return old(tickers, start=start, end=end, actions=actions, threads=threads, group_by=group_by,
                   auto_adjust=auto_adjust, period=period, interval=interval, prepost=prepost,
                   rounding=rounding, timeout=timeout, multi_level_index=multi_level_index)

    monkeypatch.setattr(fake_yf, "download", download)
    df = manager.load_data("yfinance", symbols="AAPL")
    assert list(df["close"]) and fake_yf.calls[-1]["proxy"] is None
    with pytest.raises(TypeError, match="proxy"):
        manager.load_data("yfinance", symbols="MSFT", proxy="http://127.0.0.1:9")
