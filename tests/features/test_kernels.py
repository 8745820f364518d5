"""Parity of every native kernel with the same quantity computed here by
pandas / scipy, on plain data, data with gaps, runs of identical bars and
series shorter than the windows."""
import sys

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.signal import savgol_filter

EPS = sys.float_info.epsilon
CASES = {
    "walk": dict(n=300),
    "gaps": dict(n=300, gaps=True),
    "flat_run": dict(n=300, flat_run=True),
    "short": dict(n=12),
}


def assert_parity(got, ref, rtol=1e-9):
    """Same missing values, same infinities, finite values within 1e-9
    relative (values that cancel to ~0 are judged against the column scale)."""
    got = np.asarray(got, dtype=float)
    ref = np.asarray(ref, dtype=float)
    assert got.shape == ref.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_array_equal(np.isposinf(got), np.isposinf(ref))
    np.testing.assert_array_equal(np.isneginf(got), np.isneginf(ref))
    fin = np.isfinite(ref)
    if fin.any():
        scale = np.max(np.abs(ref[fin]))
        np.testing.assert_allclose(got[fin], ref[fin], rtol=rtol, atol=rtol * 1e-3 * scale)


# ---- references (standard definitions, pandas / scipy) ----------------------

def non_zero_range(h, l):
    d = h - l
    return d + EPS if d.eq(0).any() else d


def rma(x, n):
    return x.ewm(alpha=1.0 / n, min_periods=n).mean()


def ema(c, n):
    if len(c) < n:
        return None
    c = c.copy()
    seed = c[0:n].mean()
    c[: n - 1] = np.nan
    c.iloc[n - 1] = seed
    return c.ewm(span=n, adjust=False).mean()


def true_range(h, l, c):
    pc = c.shift(1)
    tr = pd.concat([non_zero_range(h, l), h - pc, pc - l], axis=1).abs().max(axis=1)
    tr.iloc[:1] = np.nan
    return tr


def atr(h, l, c, n=14):
    return None if len(c) < n else rma(true_range(h, l, c), n)


def rsi(h, l, c, v, n):
    if len(c) < n:
        return None
    neg = c.diff()
    pos = neg.copy()
    pos[pos < 0] = 0
    neg[neg > 0] = 0
    return 100 * rma(pos, n) / (rma(pos, n) + rma(neg, n).abs())


def macd(h, l, c, v):
    return None if len(c) < 26 else ema(c, 12) - ema(c, 26)


def sma(n):
    return lambda h, l, c, v: None if len(c) < n else c.rolling(n).mean()


def stoch(line):
    def f(h, l, c, v):
        if len(c) < 14:
            return None
        ll, hh = l.rolling(14).min(), h.rolling(14).max()
        k = (100 * (c - ll) / non_zero_range(hh, ll)).rolling(3).mean()
        return k if line == "k" else k.rolling(3).mean()
    return f


def willr(h, l, c, v):
    if len(c) < 14:
        return None
    ll, hh = l.rolling(14).min(), h.rolling(14).max()
    return 100 * ((c - ll) / (hh - ll) - 1)


def cci(h, l, c, v):
    if len(c) < 14:
        return None
    tp = (h + l + c) / 3.0
    mad = tp.rolling(14).apply(lambda x: np.fabs(x - x.mean()).mean(), raw=True)
    return (tp - tp.rolling(14).mean()) / (0.015 * mad)


def adx(h, l, c, v):
    if len(c) < 14:
        return None
    a = atr(h, l, c)
    up, dn = h - h.shift(1), l.shift(1) - l
    pos = ((up > dn) & (up > 0)) * up
    neg = ((dn > up) & (dn > 0)) * dn
    pos = pos.apply(lambda x: 0 if abs(x) < EPS else x)
    neg = neg.apply(lambda x: 0 if abs(x) < EPS else x)
    k = 100 / a
    dmp, dmn = k * rma(pos, 14), k * rma(neg, 14)
    return rma(100 * (dmp - dmn).abs() / (dmp + dmn), 14)


def obv(h, l, c, v):
    sign = c.diff()
    sign[sign > 0] = 1
    sign[sign < 0] = -1
    sign.iloc[0] = 1
    return (sign * v).cumsum()


def supertrend(h, l, c, v):
    if len(c) < 7:
        return None
    hl2 = 0.5 * (h + l)
    m = 3.0 * atr(h, l, c, 7)
    ub, lb = (hl2 + m).to_numpy().copy(), (hl2 - m).to_numpy().copy()
    cv = c.to_numpy()
    d, trend = 1, [0.0] * len(c)
    for i in range(1, len(c)):
        if cv[i] > ub[i - 1]:
            d = 1
        elif cv[i] < lb[i - 1]:
            d = -1
        else:
            if d > 0 and lb[i] < lb[i - 1]:
                lb[i] = lb[i - 1]
            if d < 0 and ub[i] > ub[i - 1]:
                ub[i] = ub[i - 1]
        trend[i] = lb[i] if d > 0 else ub[i]
    return pd.Series(trend, index=c.index)


def uo(h, l, c, v):
    if len(c) < 28:
        return None
    pc = c.shift(1)
    mx = pd.concat([h, pc], axis=1).max(axis=1)
    mn = pd.concat([l, pc], axis=1).min(axis=1)
    bp, tr = c - mn, mx - mn
    avg = [bp.rolling(n).sum() / tr.rolling(n).sum() for n in (7, 14, 28)]
    return 100 * ((4.0 * avg[0]) + (2.0 * avg[1]) + (1.0 * avg[2])) / 7.0


def mfi(h, l, c, v):
    if len(c) < 14:
        return None
    tp = (h + l + c) / 3.0
    rmf = tp * v
    d = tp.diff()
    ps = rmf.where(d > 0, 0.0).rolling(14).sum()
    ns = rmf.where(d < 0, 0.0).rolling(14).sum()
    return 100 * ps / (ps + ns)


def ad(h, l, c, v):
    return ((2 * c - (h + l)) * (v / non_zero_range(h, l))).cumsum()


def kst(h, l, c, v):
    if len(c) < 30:
        return None
    roc = [100 * c.diff(p) / c.shift(p) for p in (10, 15, 20, 30)]
    ma = [r.rolling(s).mean() for r, s in zip(roc, (10, 10, 10, 15))]
    return 100 * (ma[0] + 2 * ma[1] + 3 * ma[2] + 4 * ma[3])


def tsi(h, l, c, v):
    if len(c) < 25:
        return None
    d = c.diff()
    return 100 * ema(ema(d, 25), 13) / ema(ema(d.abs(), 25), 13)


def flat(c, w):
    """Full windows whose values are all equal."""
    return c.rolling(w).max() == c.rolling(w).min()


def rolling_std(c, w):
    # An all-equal window has a deviation of exactly 0; pandas 3 leaves a
    # rounding residual there after varied values, so pin the exact 0.
    return c.rolling(w).std().mask(flat(c, w), 0.0)


def bollinger(sign):
    def f(h, l, c, v):
        m = c.rolling(20).mean()
        if len(c) < 20:
            return m  # the calculator's fallback: the middle band
        return m + sign * 2.0 * rolling_std(c, 20)
    return f


def midprice(h, l, n):
    return 0.5 * (l.rolling(n).min() + h.rolling(n).max())


def ichimoku(line):
    def f(h, l, c, v):
        if len(c) < 52:
            return c.rolling(26 if line == "IKS_26" else 9).mean()
        if line == "ITS_9":
            return midprice(h, l, 9)
        if line == "IKS_26":
            return midprice(h, l, 26)
        return (0.5 * (midprice(h, l, 9) + midprice(h, l, 26))).shift(26)
    return f


def vwap(h, l, c, v):
    days = pd.date_range("2023-01-01", periods=len(c), freq="D").to_period("D")
    wp = (h + l + c) / 3.0 * v
    wp.index = v2 = v.copy()
    v2.index = days
    wp.index = days
    return pd.Series((wp.groupby(level=0).cumsum() / v2.groupby(level=0).cumsum()).to_numpy(), index=c.index)


TABLE = {
    "rsi": lambda h, l, c, v: rsi(h, l, c, v, max(5, min(20, len(c) // 10))),
    "macd": macd, "sma_20": sma(20), "sma_50": sma(50),
    "ema_12": lambda h, l, c, v: ema(c, 12), "ema_26": lambda h, l, c, v: ema(c, 26),
    "ema_20": lambda h, l, c, v: ema(c, 20),
    "stoch_k": stoch("k"), "stoch_d": stoch("d"), "stochastic_k": stoch("k"), "stochastic_d": stoch("d"),
    "williams_r": willr, "cci": cci, "atr": lambda h, l, c, v: atr(h, l, c), "adx": adx,
    "obv": obv, "on_balance_volume": obv, "vwap": vwap, "supertrend": supertrend,
    "bollinger_hband": bollinger(1), "bollinger_upper": bollinger(1),
    "bollinger_lband": bollinger(-1), "bollinger_lower": bollinger(-1),
    "ichimoku_tenkan": ichimoku("ITS_9"), "ichimoku_kijun": ichimoku("IKS_26"),
    "ichimoku_senkou_a": ichimoku("ISA_9"),
    "kst": kst, "tsi": tsi, "ultimate_oscillator": uo, "money_flow_index": mfi,
    "accumulation_distribution": ad,
}
# Entries that pick one column out of the library's table: no result means no column.
PICKED = {"macd", "stoch_k", "stoch_d", "stochastic_k", "stochastic_d", "adx", "supertrend"}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", TABLE)
def test_indicator_entry_parity(fp, ohlcv, with_pandas_ta, name, case):
    df = ohlcv(**CASES[case])
    out = fp.DataPreprocessor()._calculate_adaptive_gauges(df, [name])
    ref = TABLE[name](df["high"], df["low"], df["close"], df["volume"])
    if ref is None and name in PICKED:
        assert name not in out.columns
        return
    if ref is None:
        ref = pd.Series(np.nan, index=df.index)
    assert_parity(out[name], ref)


@pytest.mark.parametrize("case", CASES)
def test_basic_indicator_parity(fp, ohlcv, case):
    df = ohlcv(**CASES[case])
    out = fp.DataPreprocessor()._calculate_basic_indicators(df, ["macd", "rsi", "sma_50", "sma_20"])
    c = df["close"]
    delta = c.diff()
    gain = delta.where(delta > 0, 0).rolling(14).mean()
    loss = (-delta.where(delta < 0, 0)).rolling(14).mean()
    assert list(out.columns[5:]) == ["sma_20", "sma_50", "rsi", "macd"]
    assert_parity(out["sma_20"], c.rolling(20).mean())
    assert_parity(out["sma_50"], c.rolling(50).mean())
    assert_parity(out["rsi"], 100 - 100 / (1 + gain / loss))
    assert_parity(out["macd"], c.ewm(span=12).mean() - c.ewm(span=26).mean())


@pytest.mark.parametrize("case", CASES)
def test_statistics_parity(fp, ohlcv, case):
    df = ohlcv(**CASES[case])
    out = fp.DataPreprocessor()._add_statistical_features(df)
    c = df["close"]
    for w in (5, 10, 20):
        r = c.rolling(w)
        # all-equal windows: skewness 0 and excess kurtosis -3 (pandas 3 answers NaN)
        assert_parity(out[f"mean_{w}"], r.mean())
        assert_parity(out[f"std_{w}"], rolling_std(c, w))
        assert_parity(out[f"skew_{w}"], r.skew().mask(flat(c, w), 0.0))
        assert_parity(out[f"kurt_{w}"], r.kurt().mask(flat(c, w), -3.0))
    assert_parity(out["z_score_20"], (c - c.rolling(20).mean()) / rolling_std(c, 20))
    assert_parity(out["price_percentile"],
                  c.rolling(20).apply(lambda x: stats.percentileofscore(x, x.iloc[-1])))
    returns = c.pct_change()
    for lag in (1, 5, 10):
        assert_parity(out[f"autocorr_{lag}"], returns.rolling(20).apply(lambda x: x.autocorr(lag=lag)))


@pytest.mark.parametrize("dtype", ["float64", "float32", "Float64"])
@pytest.mark.parametrize("case", CASES)
def test_candle_and_level_parity(fp, ohlcv, case, dtype):
    df = ohlcv(**CASES[case]).astype(dtype)
    out = fp.DataPreprocessor()._add_advanced_features(df)
    o, h, l, c = (df[k] for k in ("open", "high", "low", "close"))
    rng, body = h - l, (c - o).abs()
    up, dn = h - np.maximum(o, c), np.minimum(o, c) - l
    hi, lo = h.rolling(20).max(), l.rolling(20).min()
    expected = {
        "price_range": rng, "body_size": body, "upper_shadow": up, "lower_shadow": dn,
        "doji": ((c - o).abs() < 0.1 * rng).fillna(False).astype(int),
        "hammer": ((dn > 2 * body) & (up < 0.5 * body)).fillna(False).astype(int),
        "shooting_star": ((up > 2 * body) & (dn < 0.5 * body)).fillna(False).astype(int),
        "support_level": lo, "resistance_level": hi,
        "fib_236": hi - 0.236 * (hi - lo), "fib_382": hi - 0.382 * (hi - lo),
        "fib_500": hi - 0.5 * (hi - lo), "fib_618": hi - 0.618 * (hi - lo),
    }
    assert list(out.columns[5:]) == list(expected)
    for k, ref in expected.items():
        assert_parity(out[k], ref)
    assert all(out[k].dtype == np.int64 for k in ("doji", "hammer", "shooting_star"))
    # range, body and shadows keep the type of the price arithmetic (float32 ones are then not scaled)
    geometry = ("price_range", "body_size", "upper_shadow", "lower_shadow")
    assert all(out[k].dtype == expected[k].dtype for k in geometry)


@pytest.mark.parametrize("case", CASES)
def test_regime_parity(fp, ohlcv, case):
    df = ohlcv(**CASES[case])
    out = fp.DataPreprocessor()._add_market_regime_features(df)
    c = df["close"]
    vol = c.pct_change().rolling(20).std()
    mom = c / c.shift(20) - 1
    m20, m50 = c.rolling(20).mean(), c.rolling(50).mean()
    np.testing.assert_array_equal(out["trend_regime"], (m20 > m50).astype(int))
    np.testing.assert_array_equal(out["higher_highs"], (df["high"] > df["high"].shift(1)).astype(int))
    np.testing.assert_array_equal(out["lower_lows"], (df["low"] < df["low"].shift(1)).astype(int))
    for col, values, lowest in (("volatility_regime", vol, 0.0), ("momentum_regime", mom, -np.inf)):
        q1, q2 = values.quantile(0.33), values.quantile(0.67)
        assert out[col].dtype == pd.CategoricalDtype([0, 1, 2], ordered=True)
        if values.notna().any() and lowest < q1 < q2:
            ref = pd.cut(values, bins=[lowest, q1, q2, np.inf], labels=[0, 1, 2])
            pd.testing.assert_series_equal(out[col], ref, check_names=False)


@pytest.mark.parametrize("case", CASES)
def test_engineered_parity(fp, ohlcv, case):
    df = ohlcv(**CASES[case])
    if case == "gaps":  # the pipeline smooths only gap-free, scaled columns
        df = df.ffill().bfill()
    out = fp.DataPreprocessor()._add_engineered_features(df)
    o, h, l, c, v = (df[k] for k in ("open", "high", "low", "close", "volume"))
    pc = c.pct_change()
    vol = pc.rolling(20).std()
    expected = {
        "price_change": pc, "price_change_abs": pc.abs(), "high_low_ratio": h / l,
        "close_open_ratio": c / o, "volume_ma": v.rolling(20).mean(),
        "volume_ratio": v / v.rolling(20).mean(), "volatility": vol,
        "volatility_ma": vol.rolling(10).mean(), "momentum_5": c / c.shift(5) - 1,
        "momentum_10": c / c.shift(10) - 1, "momentum_20": c / c.shift(20) - 1,
    }
    if len(df) >= 11:
        expected["close_smooth"] = savgol_filter(c, window_length=11, polyorder=3)
        expected["volume_smooth"] = savgol_filter(v, window_length=11, polyorder=3)
    else:
        expected["close_smooth"], expected["volume_smooth"] = c, v
    assert list(out.columns[5:]) == list(expected)
    for k, ref in expected.items():
        ref = np.nan_to_num(np.asarray(ref, dtype=float), nan=0.0, posinf=0.0, neginf=0.0)
        assert_parity(out[k], ref)


@pytest.mark.parametrize("n", [12, 60])
def test_fallback_series_parity(fp, ohlcv, without_pandas_ta, n):
    df = ohlcv(n=n, gaps=True)
    p = fp.DataPreprocessor()
    c = df["close"]
    typical = (df["high"] + df["low"] + df["close"]) / 3
    assert_parity(p._calculate_bollinger_safe(df, "upper"), c.rolling(20).mean())
    assert_parity(p._calculate_vwap_safe(df), (typical * df["volume"]).cumsum() / df["volume"].cumsum())
    assert_parity(p._calculate_ichimoku_safe(df, "IKS_26"), c.rolling(26).mean())
    assert_parity(p._calculate_ichimoku_safe(df, "ISA_9"), c.rolling(9).mean())
    assert_parity(p._calculate_kst_safe(df), c.pct_change(10))
    assert_parity(p._calculate_tsi_safe(df), c.pct_change(5))


def test_vwap_restarts_each_calendar_day(fp, ohlcv, with_pandas_ta):
    df = ohlcv(n=48)
    df.index = pd.date_range("2024-03-01 09:00", periods=48, freq="4h")
    got = fp.DataPreprocessor()._calculate_vwap_safe(df)
    wp = (df["high"] + df["low"] + df["close"]) / 3 * df["volume"]
    day = df.index.to_period("D")
    assert_parity(got, wp.groupby(day).cumsum() / df["volume"].groupby(day).cumsum())
    # a timestamp column stands in for non-date row labels
    flat = df.reset_index(names="timestamp")
    assert_parity(fp.DataPreprocessor()._calculate_vwap_safe(flat).to_numpy(), got.to_numpy())


def test_entries_match_pandas_ta_when_installed(fp, ohlcv):
    """Only where the real library is importable (it is optional)."""
    ta = pytest.importorskip("pandas_ta")
    df = ohlcv(n=300)
    h, l, c, v = df["high"], df["low"], df["close"], df["volume"]
    lib = {
        "rsi": ta.rsi(c, length=20), "macd": ta.macd(c)["MACD_12_26_9"], "sma_20": ta.sma(c, length=20),
        "ema_12": ta.ema(c, length=12), "stoch_k": ta.stoch(h, l, c)["STOCHk_14_3_3"],
        "williams_r": ta.willr(h, l, c), "cci": ta.cci(h, l, c), "atr": ta.atr(h, l, c),
        "adx": ta.adx(h, l, c)["ADX_14"], "obv": ta.obv(c, v),
        "supertrend": ta.supertrend(h, l, c)["SUPERT_7_3.0"], "ultimate_oscillator": ta.uo(h, l, c),
        "money_flow_index": ta.mfi(h, l, c, v), "accumulation_distribution": ta.ad(h, l, c, v),
    }
    out = fp.DataPreprocessor()._calculate_adaptive_gauges(df, list(lib))
    for name, ref in lib.items():
        assert_parity(out[name], ref)


def test_regime_levels_exact_on_long_series(fp, ohlcv):
    """Long series take the sampled road to the cut points; ties at a cut (a
    rounded momentum) must still land in the same level as pandas puts them."""
    df = ohlcv(n=30_000, seed=3)
    df["close"] = df["close"].round(1)  # many equal momentum values, some at a cut point
    df["high"] = np.maximum(df["high"], df["close"])
    df["low"] = np.minimum(df["low"], df["close"])
    out = fp.DataPreprocessor()._add_market_regime_features(df)
    c = df["close"]
    for col, values, lowest in (("volatility_regime", c.pct_change().rolling(20).std(), 0.0),
                                ("momentum_regime", c / c.shift(20) - 1, -np.inf)):
        q1, q2 = values.quantile(0.33), values.quantile(0.67)
        ref = pd.cut(values, bins=[lowest, q1, q2, np.inf], labels=[0, 1, 2])
        pd.testing.assert_series_equal(out[col], ref, check_names=False)


def test_statistics_of_a_row_do_not_depend_on_later_rows(fp, ohlcv):
    """Rows are computed several at a time and the last few one by one: every
    row must come out the same to the bit whichever way it was computed."""
    df = ohlcv(n=140, seed=21, flat_run=True)
    df.loc[60, "close"] = np.nan
    p = fp.DataPreprocessor()
    full = p._add_statistical_features(df)
    names = [c for c in full.columns if c not in df.columns]
    for n in range(120, 140):
        part = p._add_statistical_features(df.iloc[:n])
        for c in names:
            assert full[c].iloc[:n].to_numpy().tobytes() == part[c].to_numpy().tobytes(), (n, c)
