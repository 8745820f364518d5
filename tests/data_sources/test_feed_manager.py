"""DataSourceManager: construction, dispatch, tickers, CSV files and caller frames."""
import pandas as pd
import pytest

SAMPLE = "/work/main/data/sample_ohlcv.csv"
OHLCV = ["open", "high", "low", "close", "volume"]


def write(tmp_path, text, name="bars.csv"):
    p = tmp_path / name
    p.write_text(text)
    return p


# ---------------------------------------------------------------- construction


def test_construction_settings_and_type_check(feed_hub, logs):
    from korvane_ai.config import KorvaneAIConfig

    for cfg in (None, {}):
        m = feed_hub.DataSourceManager(cfg)
        assert (m.config, m.yfinance_config, m.csv_config, m.get_cache_info()) == (
            {}, {}, {}, {"cache_size": 0, "cached_keys": []})
    assert logs.lines[-1] == ("INFO", "DataSourceManager initialized successfully")
    assert m.logger.name == "korvane_ai.modules.feed_hub" and feed_hub.logger is m.logger

    # the map the facade builds from its data_source section
    ds = KorvaneAIConfig().data_source
    settings = {"yfinance": {"cache_size": ds.yfinance_cache_size, "timeout": ds.yfinance_timeout},
                "csv": {"encoding": ds.csv_encoding}}
    m = feed_hub.DataSourceManager(settings)
    assert m.config is settings
    assert m.yfinance_config == {"cache_size": 100, "timeout": 30} and m.csv_config == {"encoding": "utf-8"}
    assert m.load_data("csv", file_path=SAMPLE).shape == (2000, 5)

    logs.clear()
    with pytest.raises(TypeError, match=r"Argument 'config' has incorrect type \(expected dict, got KorvaneAIConfig\)"):
        feed_hub.DataSourceManager(KorvaneAIConfig())
    assert logs.lines == []


# ---------------------------------------------------------------- dispatch and tickers


def test_dispatch(manager, logs):
    assert manager.load_data("CSV", file_path=SAMPLE).shape == (2000, 5)
    with pytest.raises(ValueError, match="^Unsupported data source: excel$"):
        manager.load_data("Excel")
    with pytest.raises(TypeError, match="Argument 'source' has incorrect type"):
        manager.load_data(None)
    logs.clear()
    with pytest.raises(TypeError, match="file_path"):  # required argument missing: nothing logged
        manager.load_data("csv")
    assert logs.lines == []

    out = manager.load_data("metatrader5", symbol="EURUSD", bars=10)
    assert out.empty and list(out.columns) == []
    assert logs.lines == [("INFO", "Loading MetaTrader5 data"),
                          ("WARNING", "MetaTrader5 integration not yet implemented")]
    frame = pd.DataFrame({"close": [1.0, 2.0]})
    assert manager.load_data("variable", data=frame, ignored="x").shape == (2, 5)


@pytest.mark.parametrize("query, expected", [
    ("usd", ["EURUSD=X", "GBPUSD=X", "USDJPY=X", "BTC-USD", "ETH-USD"]),
    ("a", ["AAPL", "AMZN", "TSLA", "META", "NVDA", "VEA"]),
    ("zzz", []),
])
def test_available_symbols(manager, query, expected):
    assert manager.get_available_symbols(query) == expected


def test_available_symbols_all_and_type(manager):
    everything = manager.get_available_symbols()
    assert len(everything) == 22 and everything[0] == "AAPL" and everything[-1] == "ETH-USD"
    everything.append("X")
    assert len(manager.get_available_symbols()) == 22  # a new list each call
    with pytest.raises(TypeError, match="Argument 'query' has incorrect type"):
        manager.get_available_symbols(None)


# ---------------------------------------------------------------- CSV files


def test_sample_file(manager, logs):
    df = manager.load_data("csv", file_path=SAMPLE)
    raw = pd.read_csv(SAMPLE)
    assert list(df.columns) == OHLCV
    assert isinstance(df.index, pd.DatetimeIndex) and df.index.name == "timestamp"
    assert df.index[0] == pd.Timestamp("2018-01-01")
    assert (df.to_numpy() == raw[OHLCV].to_numpy()).all()
    assert logs.lines == [("INFO", f"Loading CSV data from: {SAMPLE}"),
                          ("INFO", "Successfully loaded CSV data: (2000, 5)")]


def test_capitalised_header_with_adjusted_close(manager, tmp_path, logs):
    p = write(tmp_path, "Date,Open,High,Low,Close,Adj Close,Volume\n"
                        "2024-01-02,1,3,0.5,2,1.9,100\n2024-01-03,2,4,1.5,3,2.8,200\n")
    df = manager.load_data("csv", file_path=str(p))
    assert list(df.columns) == ["open", "high", "low", "close", "adj_close", "volume"]
    assert df["close"].tolist() == [2, 3] and df["adj_close"].tolist() == [1.9, 2.8]
    assert list(df.index) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
    assert not [l for l in logs.lines if l[0] == "WARNING"]


def test_price_only_file_derives_the_rest(manager, tmp_path, logs):
    p = write(tmp_path, "date,price\n2024-01-02,10\n2024-01-03,11\n2024-01-04,9\n")
    df = manager.load_data("csv", file_path=p)
    assert list(df.columns) == ["close", "open", "high", "low", "volume"]
    assert df["open"].tolist() == [10, 10, 11]
    assert df["high"].tolist() == df["low"].tolist() == df["close"].tolist() == [10, 11, 9]
    assert df["volume"].tolist() == [1000] * 3
    assert ("WARNING", "Missing required columns: ['open', 'high', 'low', 'volume']") in logs.lines


def test_reading_options_override_and_extend_defaults(manager, tmp_path):
    p = write(tmp_path, "date,open,high,low,close,volume\n2024-01-02,1,2,0,1,5\n")
    df = manager.load_data("csv", file_path=p, index_col=None)
    assert isinstance(df.index, pd.RangeIndex) and list(df.columns) == ["date"] + OHLCV
    p = write(tmp_path, "date;open;high;low;close;volume\n2024-01-02;1;2;0;1;5\n", "semi.csv")
    df = manager.load_data("csv", file_path=p, sep=";")
    assert isinstance(df.index, pd.DatetimeIndex) and list(df.columns) == OHLCV


def test_missing_file(manager, tmp_path, logs):
    path = tmp_path / "nope.csv"
    with pytest.raises(FileNotFoundError) as err:
        manager.load_data("csv", file_path=path)
    assert str(err.value) == f"CSV file not found: {path}"
    assert logs.lines[-1] == ("ERROR", f"Error loading CSV data: CSV file not found: {path}")


@pytest.mark.parametrize("body, message", [
    ("2024-01-02,1\n2024-13-45,2\n2024-01-04,3\n", r"Unparseable dates in index column 'Date' of .*: '2024-13-45' \(data row 2\)"),
    ("2024-01-02,1\n01/03/2024,2\n", r"Dates in index column 'Date' of .* mix formats or time zones"),
    ("2024-01-02T00:00:00+00:00,1\n2024-01-03T00:00:00-05:00,2\n", r"mix formats or time zones"),
])
def test_unparseable_dates_are_refused(manager, tmp_path, logs, body, message):
    p = write(tmp_path, "Date,close\n" + body)
    with pytest.raises(ValueError, match=message):
        manager.load_data("csv", file_path=p)
    assert logs.lines[-1][0] == "ERROR" and logs.lines[-1][1].startswith("Error loading CSV data: ")
    # the same file reads as text when date parsing is switched off
    assert manager.load_data("csv", file_path=p, parse_dates=False).shape[0] == body.count("\n")


def test_text_index_that_is_not_dates_stays(manager, tmp_path):
    p = write(tmp_path, "symbol,close\nAAPL,1\nMSFT,2\n")
    df = manager.load_data("csv", file_path=p)
    assert list(df.index) == ["AAPL", "MSFT"] and df["close"].tolist() == [1, 2]


def test_file_without_close_is_refused(manager, tmp_path, logs):
    p = write(tmp_path, "date,last,qty\n2024-01-02,1,5\n")
    with pytest.raises(ValueError, match=r"no close column to derive them from \(columns: \['last', 'qty'\]\)"):
        manager.load_data("csv", file_path=p)
    assert logs.lines[-1][1].startswith("Error loading CSV data: Missing required columns")


# ---------------------------------------------------------------- caller frames and standardisation


def test_caller_frame_is_never_changed(manager):
    frame = pd.DataFrame({"Close": [1.0, 2.0], "OPEN": [0.5, 1.5]})
    before = frame.copy()
    df = manager.load_data("variable", data=frame)
    pd.testing.assert_frame_equal(frame, before)
    # OPEN is not in the rename table: it travels unchanged beside a derived open
    assert list(df.columns) == ["close", "OPEN", "open", "high", "low", "volume"]
    assert df["open"].tolist() == [1.0, 1.0]
    df.loc[:, "close"] = 9.0
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("columns, kept, others", [
    (["Close", "price"], "Close", ["price"]),
    (["price", "close", "Close"], "close", ["price", "Close"]),
    (["close", "Adj Close", "adjusted_close"], "close", ["adjusted_close"]),
])
def test_never_two_close_columns(manager, logs, columns, kept, others):
    frame = pd.DataFrame({c: [float(i), float(i) + 0.5] for i, c in enumerate(columns)})
    frame["open"] = frame["high"] = frame["low"] = frame["volume"] = 1.0
    df = manager.load_data("variable", data=frame)
    assert list(df.columns).count("close") == 1 and list(df.columns).count("adj_close") <= 1
    assert df["close"].tolist() == frame[kept].tolist()
    for c in others:  # nothing is dropped: the others keep their labels and values
        assert df[c].tolist() == frame[c].tolist()
    assert any(l[0] == "WARNING" and "all map to" in l[1] for l in logs.lines)


def test_duplicate_labels_are_refused(manager):
    frame = pd.DataFrame([[1.0, 2.0]], columns=["close", "close"])
    with pytest.raises(ValueError, match="Duplicate column 'close'"):
        manager.load_data("variable", data=frame)


def test_frames_without_rows(manager):
    df = manager.load_data("variable", data=pd.DataFrame({"close": pd.Series([], dtype=float)}))
    assert df.empty and list(df.columns) == ["close", "open", "high", "low", "volume"]
    df = manager.load_data("variable", data=pd.DataFrame())
    assert df.empty and list(df.columns) == ["volume"]


@pytest.mark.parametrize("data", [[1, 2, 3], None])
def test_variable_refuses_non_frames(manager, logs, data):
    with pytest.raises(ValueError, match="^Input data must be a pandas DataFrame$"):
        manager.load_data("variable", data=data)
    assert logs.lines[-1] == ("ERROR", "Error loading variable data: Input data must be a pandas DataFrame")
