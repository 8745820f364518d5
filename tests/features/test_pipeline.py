"""DataPreprocessor: construction, cleaning/validation/padding, the indicator
walk and its import gate, custom indicators, regime and statistics, scaling
with its inverse, feature importance and the pipeline driver."""
import collections
import logging
import pathlib

import numpy as np
import pandas as pd
import pytest

LOGGER = "korvane_ai.feature_pipeline"
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample_ohlcv.csv"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def messages(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]
    return messages


class DictLike(collections.abc.Mapping):
    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


# ---- construction ------------------------------------------------------------

def test_defaults_and_settings(fp, logs):
    p = fp.DataPreprocessor()
    assert (p.min_data_length, p.enable_advanced_features, p.enable_market_regime,
            p.enable_statistical_features) == (50, True, True, True)
    assert p.config == {} and p.feature_scalers == {} and p.market_regime_detector is None
    assert len(p.default_indicators) == 20 and p.default_indicators[:2] == ["rsi", "macd"]
    assert logs("INFO") == ["DataPreprocessor initialized successfully"]
    cfg = {"min_data_length": 10, "enable_market_regime": False}
    q = fp.DataPreprocessor(cfg)
    assert q.config is cfg and q.min_data_length == 10 and q.enable_market_regime is False
    q.default_indicators.append("kst")
    assert len(fp.DataPreprocessor({}).default_indicators) == 20


@pytest.mark.parametrize("bad", [DictLike({"min_data_length": 5}), collections.OrderedDict(), [("a", 1)]])
def test_config_must_be_a_plain_dict(fp, bad):
    with pytest.raises(TypeError) as e:
        fp.DataPreprocessor(bad)
    msg = str(e.value)
    assert msg.startswith("Argument 'config' has incorrect type (expected dict, got ")
    assert type(bad).__name__ in msg


def test_config_object_is_refused(fp):
    config = pytest.importorskip("korvane_ai.config")
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        fp.DataPreprocessor(config.KorvaneAIConfig())


# ---- cleaning, validation, padding, missing values -----------------------------

def test_clean_drops_dates_and_text_and_fills(fp, ohlcv, logs):
    df = ohlcv(n=6)
    df["Date"] = pd.date_range("2024-01-01", periods=6).astype(str)
    df["time"] = np.arange(6)
    df["date_time"] = np.arange(6.0)
    df["symbol"] = "AAPL"
    df["flag"] = True
    df.loc[0, "open"] = np.nan
    df.loc[3, "close"] = np.nan
    df["empty"] = np.nan
    out = fp.DataPreprocessor()._clean_data(df)
    assert list(out.columns) == ["open", "high", "low", "close", "volume", "date_time", "empty"]
    assert logs("INFO")[-1] == "Removing date columns: ['Date', 'time']"
    assert logs("WARNING") == ["Removing non-numeric columns: ['symbol', 'flag']"]
    assert out.loc[0, "open"] == df.loc[1, "open"] and out.loc[3, "close"] == df.loc[2, "close"]
    assert (out["empty"] == 0).all() and df["symbol"].notna().all()


@pytest.mark.parametrize("mutate, message", [
    (lambda d: [1, 2, 3], "market_data must be a pandas DataFrame"),
    (lambda d: d.iloc[:0], "market_data cannot be empty"),
    (lambda d: d.rename(columns={"close": "Close"}), "Missing required columns: ['close']"),
    (lambda d: d.drop(columns=["volume", "open"]), "Missing required columns: ['open', 'volume']"),
    (lambda d: d.assign(volume=-d["volume"]), "Negative values found in volume column"),
    (lambda d: d.assign(low=-d["low"], volume=-d["volume"]), "Negative values found in low column"),
    (lambda d: d.assign(close=d["high"] + 1e-9), "OHLC data consistency check failed"),
    (lambda d: d.assign(high=np.where(d.index == 3, np.nan, d["high"])), "OHLC data consistency check failed"),
])
def test_validation_messages(fp, ohlcv, mutate, message):
    with pytest.raises(ValueError) as e:
        fp.DataPreprocessor()._validate_market_data(mutate(ohlcv(n=8)))
    assert str(e.value) == message


def test_validation_accepts_flat_bars(fp, ohlcv):
    assert fp.DataPreprocessor()._validate_market_data(ohlcv(n=8, constant=True)) is None


def test_padding(fp, ohlcv, logs):
    p = fp.DataPreprocessor()
    df = ohlcv(n=50)
    assert p._pad_short_data(df) is df and logs("WARNING") == []
    short = ohlcv(n=49).set_axis(pd.date_range("2024-01-01", periods=49))
    out = p._pad_short_data(short)
    assert logs("WARNING") == ["Data too short (49 rows), padding with 1 rows"]
    assert len(out) == 50 and list(out.index) == list(range(50))
    assert out.iloc[0].equals(out.iloc[1]) and out.iloc[1:].to_numpy().tolist() == short.to_numpy().tolist()
    p.min_data_length = 60.0
    with pytest.raises(TypeError):
        p._pad_short_data(short)


def test_nan_policy(fp, logs):
    df = pd.DataFrame({"close": [np.nan, 1.0, np.nan, 3.0], "ind": [np.nan, np.nan, 2.0, np.nan],
                       "none": np.nan, "cat": pd.Categorical([np.nan, 1, np.nan, 2])})
    out = fp.DataPreprocessor()._handle_nan_values(df)
    assert out["close"].tolist() == [1.0, 1.0, 3.0, 3.0]  # price columns are not forward-filled
    assert out["ind"].tolist() == [2.0, 2.0, 2.0, 2.0] and out["none"].tolist() == [0.0] * 4
    assert out["cat"].tolist() == [1, 1, 1, 2] and df["ind"].isna().sum() == 3
    assert logs("DEBUG")[-1] == "Handled NaN values. Remaining NaN: 0"


# ---- indicator walk and the pandas_ta gate ----------------------------------------

def test_walk_is_lenient(fp, ohlcv, with_pandas_ta, logs):
    df = ohlcv(n=40).assign(sma_20=1.0)
    out = fp.DataPreprocessor()._calculate_adaptive_gauges(
        df, ["rsi", "RSI", "foo", "rsi", "sma_20", "sma_50", "stoch_k", "obv", "on_balance_volume", np.str_("cci")])
    assert list(out.columns) == ["open", "high", "low", "close", "volume", "sma_20", "rsi", "sma_50", "stoch_k",
                                 "obv", "on_balance_volume", "cci"]  # a numpy text name matches like a str
    assert logs("DEBUG").count("Calculated rsi") == 2
    warnings = logs("WARNING")
    assert "Unknown indicator: RSI" in warnings and "Unknown indicator: foo" in warnings
    assert out["sma_50"].isna().all() and out["sma_20"].notna().sum() == 21
    assert out["obv"].equals(out["on_balance_volume"].rename("obv"))
    assert "sma_20" in df and (df["sma_20"] == 1.0).all() and "rsi" not in df


def test_short_series_and_missing_volume(fp, ohlcv, with_pandas_ta, logs):
    p = fp.DataPreprocessor()
    out = p._calculate_adaptive_gauges(ohlcv(n=12), ["stoch_k", "macd", "adx", "supertrend", "kst"])
    assert list(out.columns)[5:] == ["supertrend", "kst"] and out["kst"].isna().all()
    assert "Failed to calculate stoch_k: 'NoneType' object is not subscriptable" in logs("WARNING")
    out = p._calculate_adaptive_gauges(ohlcv(n=80).drop(columns="volume"),
                                       ["obv", "money_flow_index", "vwap", "atr"])
    assert list(out.columns)[4:] == ["atr"]
    assert "Failed to calculate obv: 'volume'" in logs("WARNING")
    assert "Failed to calculate VWAP: 'volume'" in logs("WARNING")


def test_walk_of_a_subclass_matches_the_shared_walk(fp, ohlcv, with_pandas_ta, caplog):
    """Plain instances compute the native entries side by side; subclasses (whose
    calculators may change the frame) walk one name at a time.  Columns, values
    and log lines are the same, and an unusable name stops both at its turn."""
    class Sub(fp.DataPreprocessor):
        pass

    df = ohlcv(n=120).drop(columns="volume")
    names = ["rsi", "foo", "obv", "vwap", "stoch_k", "bollinger_hband", "rsi", "kst", "adx", "atr", "ichimoku_kijun"]
    (a, la), (b, lb) = (_gauges_with_log(p, df, names, caplog) for p in (fp.DataPreprocessor(), Sub()))
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    assert la == lb and ("WARNING", "Failed to calculate obv: 'volume'") in la
    for p in (fp.DataPreprocessor(), Sub()):
        caplog.clear()
        with pytest.raises(TypeError, match="unhashable"):
            p._calculate_adaptive_gauges(df, ["rsi", "foo", ["x"], "atr"])
        messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert messages == ["Calculated rsi", "Unknown indicator: foo"]


def _gauges_with_log(p, df, names, caplog):
    """The frame one indicator walk makes, with the pipeline's log lines of that walk."""
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    out = p._calculate_adaptive_gauges(df, names)
    return out, [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("rows", [15, 40, 120])
def test_calculators_computed_ahead_match_their_own_run(fp, ohlcv, with_pandas_ta, caplog, rows):
    """A plain walk computes the guarded calculators' work side by side with
    the entries; a subclass runs each calculator itself.  Same columns, values
    and log lines, also for repeated names and frames too short for a line,
    and no two columns share memory."""
    class Sub(fp.DataPreprocessor):
        pass

    names = ["bollinger_hband", "ichimoku_senkou_a", "bollinger_lband", "bollinger_upper", "ichimoku_tenkan",
             "ichimoku_kijun", "ichimoku_tenkan", "kst", "tsi", "vwap", "tsi", "sma_20"]
    df = ohlcv(n=rows)
    (a, la), (b, lb) = (_gauges_with_log(p, df, names, caplog) for p in (fp.DataPreprocessor(), Sub()))
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    assert la == lb
    made = [a.iloc[:, j].to_numpy() for j in range(5, a.shape[1])]
    for i, x in enumerate(made):
        assert not any(np.shares_memory(x, y) for y in made[i + 1:]), a.columns[5 + i]


@pytest.mark.parametrize("rows, window", [(50, 5), (59, 5), (60, 6), (150, 15), (199, 19), (200, 20)])
def test_rsi_window_follows_row_count(fp, ohlcv, with_pandas_ta, rows, window):
    out = fp.DataPreprocessor()._calculate_adaptive_gauges(ohlcv(n=rows), ["rsi"])
    assert out["rsi"].isna().sum() == window


def test_import_gate_without_library(fp, ohlcv, without_pandas_ta, logs):
    p = fp.DataPreprocessor()
    out = p._calculate_adaptive_gauges(ohlcv(n=60), ["bollinger_hband", "macd", "sma_20"])
    assert list(out.columns)[5:] == ["sma_20", "macd"]
    assert logs("WARNING") == ["pandas_ta not available, using basic indicators"]
    up = ohlcv(n=30).assign(close=np.arange(30.0) + 100, high=np.arange(30.0) + 101)
    rsi = p._calculate_basic_indicators(up, ["rsi"])["rsi"]
    assert rsi.isna().sum() == 13 and (rsi.dropna() == 100).all()
    flat = p._calculate_basic_indicators(ohlcv(n=30, constant=True), ["rsi", "macd"])
    assert flat["rsi"].isna().all() and (flat["macd"] == 0).all()
    for name, text in [("_calculate_kst_safe", "kst"), ("_calculate_tsi_safe", "tsi")]:
        getattr(p, name)(up)
        assert logs("WARNING")[-1] == f"Failed to calculate {text}: import of pandas_ta halted; None in sys.modules"
    bb = p._calculate_bollinger_safe(up, "upper")
    assert logs("WARNING")[-1].startswith("Failed to calculate Bollinger upper band: ")
    assert bb.equals(up["close"].rolling(20).mean())


def test_import_gate_with_library(fp, ohlcv, with_pandas_ta, logs):
    out = fp.DataPreprocessor()._calculate_adaptive_gauges(ohlcv(n=60), ["bollinger_hband", "macd", "sma_20"])
    assert list(out.columns)[5:] == ["bollinger_hband", "macd", "sma_20"]
    assert not any("pandas_ta" in m for m in logs("WARNING"))


@pytest.mark.parametrize("kind", ["list", "none"])
def test_indicator_list_type(fp, ohlcv, kind):
    bad = ("rsi",) if kind == "list" else None
    with pytest.raises(TypeError, match=r"Argument 'indicators' has incorrect type \(expected list"):
        fp.DataPreprocessor()._calculate_adaptive_gauges(ohlcv(n=10), bad)


def test_calculator_argument_types_and_components(fp, ohlcv, with_pandas_ta, logs):
    p = fp.DataPreprocessor()
    df = ohlcv(n=80)
    with pytest.raises(TypeError, match="Argument 'band_type' has incorrect type"):
        p._calculate_bollinger_safe(df, None)
    with pytest.raises(TypeError, match="Argument 'component' has incorrect type"):
        p._calculate_ichimoku_safe(df, None)
    assert p._calculate_bollinger_safe(df, "Upper").equals(p._calculate_bollinger_safe(df, "lower"))
    assert p._calculate_ichimoku_safe(df, "other").equals(df["close"].rolling(9).mean())
    isa = p._calculate_ichimoku_safe(df, "ISA_9")
    assert isa.isna().sum() == 51 and logs("WARNING") == []
    short = p._calculate_ichimoku_safe(ohlcv(n=30), "IKS_26")
    assert logs("WARNING") == ["Failed to calculate ichimoku_IKS_26: Ichimoku result is tuple but no DataFrame found"]
    assert short.notna().sum() == 5
    with pytest.raises(KeyError):
        p._calculate_kst_safe(df.drop(columns="close"))
    assert logs("WARNING")[-1] == "Failed to calculate kst: 'close'"


# ---- custom indicators -----------------------------------------------------------

def test_custom_indicators(fp, ohlcv, logs):
    df = ohlcv(n=30)

    def sneaky(frame):
        frame["side_effect"] = 1.0
        raise RuntimeError("boom")

    out = fp.DataPreprocessor()._add_custom_indicators(df, {
        "double": lambda f: f["close"] * 2,
        "quad": lambda f: f["double"] * 2,
        "bad_len": lambda f: [1, 2, 3],
        "sneaky": sneaky,
        "close": lambda f: f["close"] + 1,
        7: lambda f: 0.5,
    })
    assert list(out.columns) == ["open", "high", "low", "close", "volume", "double", "quad", "side_effect", 7]
    assert np.allclose(out["quad"], df["close"] * 4) and np.allclose(out["close"], df["close"] + 1)
    warnings = logs("WARNING")
    assert len(warnings) == 2 and warnings[0].startswith("Failed to add custom indicator bad_len: ")
    assert warnings[1] == "Failed to add custom indicator sneaky: boom"
    assert "Added custom indicator: 7" in logs("DEBUG") and "side_effect" not in df


def test_custom_indicator_map_rules(fp, ohlcv):
    p = fp.DataPreprocessor()
    with pytest.raises(TypeError, match="Argument 'custom_indicators' has incorrect type"):
        p._add_custom_indicators(ohlcv(n=5), collections.OrderedDict(a=lambda f: 1))
    mapping = {}
    mapping["grow"] = lambda f: mapping.setdefault("extra", lambda g: 2) and 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        p._add_custom_indicators(ohlcv(n=5), mapping)


# ---- regime and statistics -----------------------------------------------------------

def test_regime_and_statistics_warm_up(fp, ohlcv):
    p = fp.DataPreprocessor()
    df = ohlcv(n=50)
    out = p._add_statistical_features(p._add_market_regime_features(df))
    assert list(out.columns[5:10]) == ["volatility_regime", "trend_regime", "higher_highs", "lower_lows",
                                       "momentum_regime"]
    assert len(out.columns) == 5 + 5 + 17
    assert out["volatility_regime"].iloc[:20].isna().all() and out["momentum_regime"].iloc[:20].isna().all()
    assert (out["trend_regime"] == 0).all() and out.loc[0, "higher_highs"] == 0
    assert out["mean_5"].isna().sum() == 4 and out["price_percentile"].isna().sum() == 19
    assert out["autocorr_1"].isna().sum() == 20
    again = p._add_statistical_features(p._add_market_regime_features(out))
    assert list(again.columns) == list(out.columns)
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]


def test_percentile_edges(fp):
    p = fp.DataPreprocessor()
    rising = pd.DataFrame({"close": np.arange(1.0, 21.0)})
    assert p._add_statistical_features(rising)["price_percentile"].iloc[-1] == 100.0
    lowest = pd.DataFrame({"close": np.r_[np.arange(2.0, 21.0), 1.0]})
    assert p._add_statistical_features(lowest)["price_percentile"].iloc[-1] == 5.0
    flat = pd.DataFrame({"close": np.full(20, 3.0)})
    assert p._add_statistical_features(flat)["price_percentile"].iloc[-1] == 52.5


def test_constant_prices_give_valid_regimes(fp, ohlcv):
    """Mended: a constant frame (volatility quantile 0, equal momentum cut points)
    used to fail the regime step; it now yields regime columns."""
    p = fp.DataPreprocessor()
    flat = ohlcv(n=80, constant=True)
    out = p._add_market_regime_features(flat)
    assert out["volatility_regime"].isna().all()  # a volatility of exactly 0 has no level
    assert (out["momentum_regime"].iloc[20:] == 0).all()
    stats = p._add_statistical_features(flat)
    assert (stats.loc[19:, "std_20"] == 0).all() and (stats.loc[19:, "skew_20"] == 0).all()
    assert (stats.loc[19:, "kurt_20"] == -3).all() and stats["z_score_20"].isna().all()
    assert stats["autocorr_1"].isna().all()
    # a long run of equal closes inside varied data: the 0.33 volatility quantile is 0
    runs = ohlcv(n=200, flat_run=True)
    runs.loc[145:, ["open", "high", "low", "close"]] = runs.loc[144, "close"]
    out = p._add_market_regime_features(runs)
    assert set(out["volatility_regime"].dropna().unique()) <= {1, 2}


# ---- scaling and inverse ------------------------------------------------------------------

def test_scaling_round_trip(fp, ohlcv):
    p = fp.DataPreprocessor()
    assert p.get_feature_names() == []
    with pytest.raises(ValueError, match="^No scaler found for price$"):
        p.inverse_transform(np.zeros((1, 4)), "price")
    with pytest.raises(ValueError, match="feature_type must be 'price', 'volume', 'indicators', or 'all'"):
        p.inverse_transform(np.zeros((1, 4)), "Price")
    with pytest.raises(TypeError, match="Argument 'feature_type' has incorrect type"):
        p.inverse_transform(np.zeros((1, 4)), None)
    df = ohlcv(n=60).assign(flag=np.arange(60) % 2, const=7.0, timestamp=np.arange(60),
                            f32=np.arange(60, dtype=np.float32), level=pd.Categorical([0, 1] * 30))
    out = p._normalize_features(df)
    assert p.get_feature_names() == ["price", "volume", "indicators"]
    prices = ["open", "high", "low", "close"]
    assert np.allclose(out[prices].min(), 0) and np.allclose(out[prices].max(), 1)
    assert abs(out["volume"].mean()) < 1e-12 and (out["const"] == 0).all()
    assert out["timestamp"].equals(df["timestamp"]) and out["f32"].equals(df["f32"]) and out["level"].equals(df["level"])
    np.testing.assert_allclose(p.inverse_transform(out[prices], "price"), df[prices], rtol=1e-12)
    np.testing.assert_allclose(p.inverse_transform(out[["volume"]], "volume")[:, 0], df["volume"], rtol=1e-12)
    np.testing.assert_allclose(p.inverse_transform(out[["flag", "const"]], "indicators"),
                               df[["flag", "const"]], rtol=1e-12)
    back = p.inverse_transform(out)  # "all": every stored group, by column name
    with pytest.raises(TypeError):
        p.inverse_transform(out.to_numpy())
    np.testing.assert_allclose(back[prices + ["volume", "flag"]], df[prices + ["volume", "flag"]], rtol=1e-12)
    sk = p.feature_scalers["indicators"].transform(df[["flag", "const"]])
    np.testing.assert_array_equal(out[["flag", "const"]].to_numpy(), sk)


def test_scaling_without_volume_keeps_price_scaler(fp, ohlcv):
    p = fp.DataPreprocessor()
    p._normalize_features(ohlcv(n=10).assign(x=1.0))
    old_volume = p.feature_scalers["volume"]
    with pytest.raises(KeyError):
        p._normalize_features(ohlcv(n=10, seed=3).drop(columns="volume"))
    assert p.feature_scalers["volume"] is old_volume and p.feature_scalers["price"].data_max_[0] != 0
    p._normalize_features(ohlcv(n=10))
    assert list(p.feature_scalers) == ["price", "volume", "indicators"]


# ---- importance ---------------------------------------------------------------------------------

def test_feature_importance(fp, ohlcv):
    p = fp.DataPreprocessor()
    df = ohlcv(n=100)
    change = df["close"].pct_change().abs()
    frame = df.assign(noise=np.random.default_rng(1).standard_normal(100), same=change, neg=-2 * change,
                      const=1.0, empty=np.nan, text="x", timestamp=np.arange(100.0))
    scores = p.get_feature_importance(frame)
    assert list(scores)[:2] == ["same", "neg"] and scores["same"] == pytest.approx(1.0)
    assert scores["neg"] == pytest.approx(1.0)
    assert scores["const"] == scores["empty"] == scores["text"] == 0.0
    assert list(scores)[-3:] == ["const", "empty", "text"] and "timestamp" in scores
    assert scores["noise"] == pytest.approx(abs(frame["noise"].corr(change)), rel=1e-9)
    assert p.get_feature_importance(df) == {}
    with pytest.raises(KeyError):
        p.get_feature_importance(df.drop(columns="close"))


# ---- the driver ---------------------------------------------------------------------------------------

def test_pipeline_main_path(fp, ohlcv, logs):
    df = ohlcv(n=30)
    before = df.copy()
    p = fp.DataPreprocessor()
    out = p.preprocess_data(df)
    pd.testing.assert_frame_equal(df, before)
    assert len(out) == 50 and logs("INFO")[-1] == f"Data preprocessing completed. Shape: {out.shape}"
    assert "Data too short (30 rows), padding with 20 rows" in logs("WARNING")
    assert list(out.columns[-13:])[0] == "price_change" and out.columns[-1] == "volume_smooth"
    num = out.select_dtypes("number")
    assert not out.isna().any().any() and np.isfinite(num.to_numpy()).all()
    assert out["volatility_regime"].dtype.name == "category"
    first = p.feature_scalers["price"]
    p.preprocess_data(ohlcv(n=80, seed=2))
    assert p.feature_scalers["price"] is not first
    pd.testing.assert_frame_equal(fp.preprocess_data(df), fp.DataPreprocessor().preprocess_data(df))


def test_engineered_ratios_hold_no_infinity(fp, ohlcv):
    """Mended: ratios over min-max-scaled prices divide by 0 at each column's minimum."""
    out = fp.DataPreprocessor().preprocess_data(ohlcv(n=120))
    low_min = out["low"].idxmin()
    assert out["low"].min() == 0 and out.loc[low_min, "high_low_ratio"] == 0
    assert np.isfinite(out.select_dtypes("number").to_numpy()).all()


def test_pipeline_on_constant_prices(fp, ohlcv):
    """Mended: constant prices run through the whole pipeline."""
    out = fp.DataPreprocessor().preprocess_data(ohlcv(n=80, constant=True))
    assert out.shape[0] == 80 and np.isfinite(out.select_dtypes("number").to_numpy()).all()
    assert set(out["volatility_regime"].unique()) <= {0, 1, 2}


def test_pipeline_switches_and_lists(fp, ohlcv, with_pandas_ta):
    df = ohlcv(n=60)
    p = fp.DataPreprocessor({"enable_advanced_features": "false", "enable_market_regime": 0,
                             "enable_statistical_features": None})
    out = p.preprocess_data(df, adaptive_gauges=["kst", "cci"], custom_indicators={"mine": lambda f: 1.0})
    assert list(out.columns[5:9]) == ["kst", "cci", "mine", "price_range"]
    assert "volatility_regime" not in out and "mean_5" not in out
    full = p.preprocess_data(df, adaptive_gauges=[])
    assert list(full.columns[5:25]) == p.default_indicators


@pytest.mark.parametrize("kwargs, name, expected", [
    (dict(adaptive_gauges=("rsi",)), "adaptive_gauges", "list"),
    (dict(custom_indicators=collections.OrderedDict()), "custom_indicators", "dict"),
])
def test_pipeline_argument_types(fp, ohlcv, logs, kwargs, name, expected):
    with pytest.raises(TypeError) as e:
        fp.DataPreprocessor().preprocess_data(ohlcv(n=5), **kwargs)
    assert str(e.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}")
    assert logs("ERROR") == []
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        fp.preprocess_data(ohlcv(n=5), config=DictLike({}))


def test_pipeline_failures_are_logged_and_raised(fp, ohlcv, logs):
    with pytest.raises(ValueError, match="^market_data cannot be empty$"):
        fp.DataPreprocessor().preprocess_data(ohlcv(n=5).iloc[:0])
    assert logs("ERROR") == ["Data preprocessing failed: market_data cannot be empty"]
    p = fp.DataPreprocessor({"min_data_length": "fifty"})
    with pytest.raises(TypeError):
        p.preprocess_data(ohlcv(n=5))
    assert logs("ERROR")[-1].startswith("Data preprocessing failed: '<' not supported")


def test_quickstart_sample_data(fp):
    data = pd.read_csv(SAMPLE)
    out = fp.preprocess_data(data, config={"min_data_length": 50})
    assert out.shape == (len(data), 57) and "timestamp" not in out
    assert np.isfinite(out.select_dtypes("number").to_numpy()).all()


# ---- repeated column labels ----------------------------------------------------

REPEATED_LABEL_SCRIPT = r"""
import json, sys
import numpy as np, pandas as pd
sys.path.insert(0, sys.argv[1])
from conftest import make_ohlcv
from korvane_ai.feature_pipeline import DataPreprocessor

def dup(label, n=300):
    df = make_ohlcv(n)
    if label not in df:
        df[label] = np.where(np.arange(n) < 20, np.nan, df["close"])
    df.insert(len(df.columns), label, df["close"] * 1.0, allow_duplicates=True)
    return df

p = DataPreprocessor()
again = {"extra": lambda d: d.insert(0, "close", d["close"], allow_duplicates=True) or d["volume"]}
calls = {
    "validate": lambda: p._validate_market_data(dup("high")),
    "advanced": lambda: p._add_advanced_features(dup("close")),
    "regime": lambda: p._add_market_regime_features(dup("low")),
    "statistical": lambda: p._add_statistical_features(dup("close")),
    "engineered": lambda: p._add_engineered_features(dup("volume")),
    "nan": lambda: p._handle_nan_values(dup("rsi")),
    "normalize": lambda: p._normalize_features(dup("rsi")),
    "importance": lambda: p.get_feature_importance(dup("close")),
    "vwap": lambda: p._calculate_vwap_safe(dup("high")),
    "pipeline": lambda: p.preprocess_data(dup("close")),
    "custom": lambda: p.preprocess_data(make_ohlcv(300), custom_indicators=again),
}
out = {}
for name, call in calls.items():
    try:
        call()
        out[name] = "ok"
    except Exception as e:
        out[name] = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def test_repeated_column_labels_are_refused_not_overrun(tmp_path):
    """A second column under one label (e.g. from insert(..., allow_duplicates=True))
    used to size the kernels' inputs at twice the rows: writes past the outputs."""
    import json
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", REPEATED_LABEL_SCRIPT, str(pathlib.Path(__file__).parent)],
                          capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # vwap falls back to the cumulative form, which reads the same columns
    for name, answer in out.items():
        assert answer.startswith("ValueError: column label") and "more than one column" in answer, (name, answer)


def test_columns_must_match_the_rows(fp, ohlcv):
    """A frame whose column holds another number of values than it has rows is refused."""
    class Lying(pd.DataFrame):
        @property
        def _constructor(self):
            return Lying

        def __getitem__(self, key):
            col = super().__getitem__(key)
            return pd.concat([col, col]) if key == "close" else col

    df = Lying(ohlcv(120))
    with pytest.raises(ValueError, match="holds 240 values for 120 rows"):
        fp.DataPreprocessor()._add_statistical_features(df)


def _child_run(conn):
    from korvane_ai import feature_pipeline as fp_
    conn.send(fp_.DataPreprocessor().preprocess_data(pd.read_pickle(conn.recv())))


def test_worker_threads_serve_threads_and_forked_children(fp, ohlcv, tmp_path):
    """Kernels of one run spread over a shared set of worker threads: runs from
    several threads at once, and a run in a child forked after the workers
    started, give the frame of a lone run (and the child does not hang)."""
    import multiprocessing
    import threading

    bars = ohlcv(n=60_000, seed=5)
    alone = fp.DataPreprocessor().preprocess_data(bars)
    results = [None] * 4

    def run(k):
        results[k] = fp.DataPreprocessor().preprocess_data(bars)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    for r in results:
        pd.testing.assert_frame_equal(r, alone, check_exact=True)

    path = tmp_path / "bars.pkl"
    bars.to_pickle(path)
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=_child_run, args=(child,))
    proc.start()
    parent.send(str(path))
    assert parent.poll(120), "the forked child did not finish its run"
    pd.testing.assert_frame_equal(parent.recv(), alone, check_exact=True)
    proc.join(30)
    assert proc.exitcode == 0
