"""Feature pipeline benchmark: native kernels vs the pandas / scipy way, and the
whole pipeline vs the indicator libraries users know.

    PYTHONPATH=build/<dir>/pkg[:<peers>] python3 bench/bench_features.py [--sizes 100000 1000000] [--full]

Peers for the whole-pipeline rows, installed by hand for the benchmark only
(never project dependencies), e.g. `pip install --target <peers> ta` and, on
Python >= 3.12, `pandas-ta` (on 3.11 the `pandas-ta-openbb` fork provides the
same `pandas_ta` module).  Rows whose library is missing are skipped.  The
whole-pipeline row times `preprocess_data` with the full indicator table (the
`pandas_ta` gate open) against the library computing the same 20 default
indicators on the same bars (each distinct library call once), and prints the
pipeline's per-stage CPU time.  The first call in a fresh process (import,
construction, a 300-bar run, then the first read of `feature_scalers`) is
reported separately.

For every kernel group and for the whole `preprocess_data`, times the native
path and the pandas/scipy computation of the same columns on the same bars,
and prints the ratio.  The rolling-apply peers (percentile rank,
autocorrelation, mean absolute deviation) cost tens of seconds per million
rows; without --full they are timed on the first 100k rows and scaled
linearly (marked "~").  Also reports the pipeline's peak traced memory
against the size of its output frame.
"""
import argparse
import gc
import os
import resource
import subprocess
import sys
import time
import tracemalloc
import types

import numpy as np
import pandas as pd
try:  # the real library, when installed, before any placeholder takes its name
    import pandas_ta as real_pandas_ta
except ImportError:
    real_pandas_ta = None
try:
    import ta as real_ta
except ImportError:
    real_ta = None
from scipy import stats
from scipy.signal import savgol_filter
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from korvane_ai import feature_pipeline as fp

EPS = sys.float_info.epsilon
APPLY_SAMPLE = 100_000


def bars(n, seed=11):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(0.01 * rng.standard_normal(n)))
    open_ = np.r_[100.0, close[:-1]] * np.exp(0.002 * rng.standard_normal(n))
    wick = np.abs(rng.standard_normal((2, n))) * 0.005 * close
    return pd.DataFrame({"open": open_, "high": np.maximum(open_, close) + wick[0],
                         "low": np.minimum(open_, close) - wick[1], "close": close,
                         "volume": np.round(1e5 * rng.lognormal(0, 0.4, n))})


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


# ---- the pandas way -------------------------------------------------------------------------

def nzr(h, l):
    d = h - l
    return d + EPS if d.eq(0).any() else d


def rma(x, n):
    return x.ewm(alpha=1.0 / n, min_periods=n).mean()


def ema(c, n):
    c = c.copy()
    seed = c[0:n].mean()
    c[: n - 1] = np.nan
    c.iloc[n - 1] = seed
    return c.ewm(span=n, adjust=False).mean()


def tr(h, l, c):
    pc = c.shift(1)
    t = pd.concat([nzr(h, l), h - pc, pc - l], axis=1).abs().max(axis=1)
    t.iloc[:1] = np.nan
    return t


def pd_rsi(d, n=20):
    neg = d.close.diff()
    pos = neg.copy()
    pos[pos < 0] = 0
    neg[neg > 0] = 0
    return 100 * rma(pos, n) / (rma(pos, n) + rma(neg, n).abs())


def pd_stoch(d):
    ll, hh = d.low.rolling(14).min(), d.high.rolling(14).max()
    k = (100 * (d.close - ll) / nzr(hh, ll)).rolling(3).mean()
    return k, k.rolling(3).mean()


def pd_adx(d):
    a = rma(tr(d.high, d.low, d.close), 14)
    up, dn = d.high.diff(), d.low.shift(1) - d.low
    pos = (((up > dn) & (up > 0)) * up).apply(lambda x: 0 if abs(x) < EPS else x)
    neg = (((dn > up) & (dn > 0)) * dn).apply(lambda x: 0 if abs(x) < EPS else x)
    k = 100 / a
    dmp, dmn = k * rma(pos, 14), k * rma(neg, 14)
    return rma(100 * (dmp - dmn).abs() / (dmp + dmn), 14)


def pd_supertrend(d):
    hl2 = 0.5 * (d.high + d.low)
    m = 3.0 * rma(tr(d.high, d.low, d.close), 7)
    ub, lb, cv = (hl2 + m).to_numpy().copy(), (hl2 - m).to_numpy().copy(), d.close.to_numpy()
    out, di = np.zeros(len(cv)), 1
    for i in range(1, len(cv)):
        if cv[i] > ub[i - 1]:
            di = 1
        elif cv[i] < lb[i - 1]:
            di = -1
        else:
            if di > 0 and lb[i] < lb[i - 1]:
                lb[i] = lb[i - 1]
            if di < 0 and ub[i] > ub[i - 1]:
                ub[i] = ub[i - 1]
        out[i] = lb[i] if di > 0 else ub[i]
    return out


def pd_cci(d, rows=None):
    tp = ((d.high + d.low + d.close) / 3.0).iloc[:rows]
    mad = tp.rolling(14).apply(lambda x: np.fabs(x - x.mean()).mean(), raw=True)
    return (tp - tp.rolling(14).mean()) / (0.015 * mad)


def pd_obv(d):
    s = d.close.diff()
    s[s > 0], s[s < 0] = 1, -1
    s.iloc[0] = 1
    return (s * d.volume).cumsum()


def pd_vwap(d):
    days = pd.date_range("2023-01-01", periods=len(d), freq="D")
    wp = ((d.high + d.low + d.close) / 3 * d.volume).set_axis(days)
    v = d.volume.set_axis(days)
    return wp.groupby(wp.index.to_period("D")).cumsum() / v.groupby(v.index.to_period("D")).cumsum()


def pd_ichimoku(d):
    mid = lambda n: 0.5 * (d.low.rolling(n).min() + d.high.rolling(n).max())  # noqa: E731
    t, k = mid(9), mid(26)
    return t, k, (0.5 * (t + k)).shift(26)


def pd_uo(d):
    pc = d.close.shift(1)
    mx, mn = pd.concat([d.high, pc], axis=1).max(axis=1), pd.concat([d.low, pc], axis=1).min(axis=1)
    bp, t = d.close - mn, mx - mn
    a = [bp.rolling(n).sum() / t.rolling(n).sum() for n in (7, 14, 28)]
    return 100 * (4 * a[0] + 2 * a[1] + a[2]) / 7


def pd_mfi(d):
    tp = (d.high + d.low + d.close) / 3
    rmf, df_ = tp * d.volume, tp.diff()
    ps, ns = rmf.where(df_ > 0, 0).rolling(14).sum(), rmf.where(df_ < 0, 0).rolling(14).sum()
    return 100 * ps / (ps + ns)


def pd_kst(d):
    c = d.close
    roc = [100 * c.diff(p) / c.shift(p) for p in (10, 15, 20, 30)]
    ma = [r.rolling(s).mean() for r, s in zip(roc, (10, 10, 10, 15))]
    return 100 * (ma[0] + 2 * ma[1] + 3 * ma[2] + 4 * ma[3])


def pd_tsi(d):
    x = d.close.diff()
    return 100 * ema(ema(x, 25), 13) / ema(ema(x.abs(), 25), 13)


TABLE_PEERS = {
    "rsi": pd_rsi, "macd": lambda d: ema(d.close, 12) - ema(d.close, 26),
    "bollinger": lambda d: (d.close.rolling(20).mean() + 2 * d.close.rolling(20).std(),
                            d.close.rolling(20).mean() - 2 * d.close.rolling(20).std()),
    "sma_20/50": lambda d: (d.close.rolling(20).mean(), d.close.rolling(50).mean()),
    "ema_12/26": lambda d: (ema(d.close, 12), ema(d.close, 26)),
    "stoch_k/d": pd_stoch,
    "williams_r": lambda d: 100 * ((d.close - d.low.rolling(14).min())
                                   / (d.high.rolling(14).max() - d.low.rolling(14).min()) - 1),
    "cci": pd_cci, "atr": lambda d: rma(tr(d.high, d.low, d.close), 14), "adx": pd_adx, "obv": pd_obv,
    "vwap": pd_vwap, "supertrend": pd_supertrend, "ichimoku x3": pd_ichimoku, "kst": pd_kst, "tsi": pd_tsi,
    "ultimate_oscillator": pd_uo, "money_flow_index": pd_mfi,
    "accumulation_distribution": lambda d: ((2 * d.close - (d.high + d.low)) * (d.volume / nzr(d.high, d.low))).cumsum(),
}
TABLE_NAMES = {
    "bollinger": ["bollinger_hband", "bollinger_lband"], "sma_20/50": ["sma_20", "sma_50"],
    "ema_12/26": ["ema_12", "ema_26"], "stoch_k/d": ["stoch_k", "stoch_d"],
    "ichimoku x3": ["ichimoku_tenkan", "ichimoku_kijun", "ichimoku_senkou_a"],
}


def pd_basic(d):
    c = d.close
    delta = c.diff()
    g, lo = delta.where(delta > 0, 0).rolling(14).mean(), (-delta.where(delta < 0, 0)).rolling(14).mean()
    return c.rolling(20).mean(), c.rolling(50).mean(), 100 - 100 / (1 + g / lo), \
        c.ewm(span=12).mean() - c.ewm(span=26).mean()


def pd_candles(d):
    o, h, l, c = d.open, d.high, d.low, d.close
    rng, body = h - l, (c - o).abs()
    up, dn = h - np.maximum(o, c), np.minimum(o, c) - l
    hi, lo = h.rolling(20).max(), l.rolling(20).min()
    return [rng, body, up, dn, ((c - o).abs() < 0.1 * rng).astype(int),
            ((dn > 2 * body) & (up < 0.5 * body)).astype(int), ((up > 2 * body) & (dn < 0.5 * body)).astype(int),
            lo, hi] + [hi - f * (hi - lo) for f in (0.236, 0.382, 0.5, 0.618)]


def pd_regime(d):
    c = d.close
    vol = c.pct_change().rolling(20).std()
    mom = c.pct_change(20)
    return [pd.cut(vol, [0, vol.quantile(0.33), vol.quantile(0.67), np.inf], labels=[0, 1, 2]),
            (c.rolling(20).mean() > c.rolling(50).mean()).astype(int),
            (d.high > d.high.shift(1)).astype(int), (d.low < d.low.shift(1)).astype(int),
            pd.cut(mom, [-np.inf, mom.quantile(0.33), mom.quantile(0.67), np.inf], labels=[0, 1, 2])]


def pd_moments(d):
    c = d.close
    out = []
    for w in (5, 10, 20):
        r = c.rolling(w)
        out += [r.mean(), r.std(), r.skew(), r.kurt()]
    return out + [(c - out[8]) / out[9]]


def pd_percentile(d, rows=None):
    return d.close.iloc[:rows].rolling(20).apply(lambda x: stats.percentileofscore(x, x.iloc[-1]))


def pd_autocorr(d, rows=None):
    r = d.close.iloc[:rows].pct_change()
    return [r.rolling(20).apply(lambda x, k=k: x.autocorr(lag=k)) for k in (1, 5, 10)]


def pd_engineered(d):
    o, h, l, c, v = d.open, d.high, d.low, d.close, d.volume
    pc = c.pct_change()
    vol = pc.rolling(20).std()
    cols = [pc, pc.abs(), h / l, c / o, v.rolling(20).mean(), v / v.rolling(20).mean(), vol, vol.rolling(10).mean(),
            c / c.shift(5) - 1, c / c.shift(10) - 1, c / c.shift(20) - 1,
            savgol_filter(c, window_length=11, polyorder=3), savgol_filter(v, window_length=11, polyorder=3)]
    return [pd.Series(x).fillna(0) for x in cols]


def pd_scale(d):
    d = d.copy()
    d[["open", "high", "low", "close"]] = MinMaxScaler().fit_transform(d[["open", "high", "low", "close"]])
    d[["volume"]] = StandardScaler().fit_transform(d[["volume"]])
    ind = [k for k, t in d.dtypes.items() if k not in ("open", "high", "low", "close", "volume") and
           t in ("int64", "float64")]
    if ind:
        d[ind] = RobustScaler().fit_transform(d[ind])
    return d


def pd_pipeline(d, rows_apply):
    """The same stages the pandas way (basic indicators, as without pandas-ta)."""
    d = d.copy()
    d = d.ffill().bfill().fillna(0)
    for k, v in zip(["sma_20", "sma_50", "rsi", "macd"], pd_basic(d)):
        d[k] = v
    for k, v in zip(["price_range", "body_size", "upper_shadow", "lower_shadow", "doji", "hammer", "shooting_star",
                     "support_level", "resistance_level", "fib_236", "fib_382", "fib_500", "fib_618"], pd_candles(d)):
        d[k] = v
    for k, v in zip(["volatility_regime", "trend_regime", "higher_highs", "lower_lows", "momentum_regime"],
                    pd_regime(d)):
        d[k] = v
    names = [f"{s}_{w}" for w in (5, 10, 20) for s in ("mean", "std", "skew", "kurt")] + ["z_score_20"]
    for k, v in zip(names, pd_moments(d)):
        d[k] = v
    d["price_percentile"] = pd_percentile(d, rows_apply)
    for k, v in zip(["autocorr_1", "autocorr_5", "autocorr_10"], pd_autocorr(d, rows_apply)):
        d[k] = v
    ind = [c for c in d.columns if c not in ("open", "high", "low", "close", "volume")]
    d[ind] = d[ind].ffill()
    d = pd_scale(d.bfill().fillna(0))
    for k, v in zip(["price_change", "price_change_abs", "high_low_ratio", "close_open_ratio", "volume_ma",
                     "volume_ratio", "volatility", "volatility_ma", "momentum_5", "momentum_10", "momentum_20",
                     "close_smooth", "volume_smooth"], pd_engineered(d)):
        d[k] = v.to_numpy()
    return d


# ---- the libraries' indicator computation (the 20 default indicators) ----------------------------

def pta_defaults(d):
    import warnings
    ta = real_pandas_ta
    h, l, c, v = d.high, d.low, d.close, d.volume
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = [ta.rsi(c, length=max(5, min(20, len(d) // 10))), ta.macd(c), ta.bbands(c), ta.sma(c, 20),
               ta.sma(c, 50), ta.ema(c, 12), ta.ema(c, 26), ta.stoch(h, l, c), ta.willr(h, l, c), ta.cci(h, l, c),
               ta.atr(h, l, c), ta.adx(h, l, c), ta.obv(c, v)]
        dd = d.set_axis(pd.date_range("2023-01-01", periods=len(d), freq="D"))
        out += [ta.vwap(dd.high, dd.low, dd.close, dd.volume), ta.supertrend(h, l, c, length=7, multiplier=3.0),
                ta.ichimoku(h, l, c)]
    return out


def ta_defaults(d):
    """The `ta` package has no supertrend: 19 of the 20 (which flatters the peer)."""
    ta = real_ta
    h, l, c, v = d.high, d.low, d.close, d.volume
    bb, so = ta.volatility.BollingerBands(c), ta.momentum.StochasticOscillator(h, l, c)
    ich = ta.trend.IchimokuIndicator(h, l)
    return [ta.momentum.RSIIndicator(c, window=max(5, min(20, len(d) // 10))).rsi(), ta.trend.MACD(c).macd(),
            bb.bollinger_hband(), bb.bollinger_lband(), ta.trend.SMAIndicator(c, 20).sma_indicator(),
            ta.trend.SMAIndicator(c, 50).sma_indicator(), ta.trend.EMAIndicator(c, 12).ema_indicator(),
            ta.trend.EMAIndicator(c, 26).ema_indicator(), so.stoch(), so.stoch_signal(),
            ta.momentum.WilliamsRIndicator(h, l, c).williams_r(), ta.trend.CCIIndicator(h, l, c).cci(),
            ta.volatility.AverageTrueRange(h, l, c).average_true_range(), ta.trend.ADXIndicator(h, l, c).adx(),
            ta.volume.OnBalanceVolumeIndicator(c, v).on_balance_volume(),
            ta.volume.VolumeWeightedAveragePrice(h, l, c, v).volume_weighted_average_price(),
            ich.ichimoku_conversion_line(), ich.ichimoku_base_line(), ich.ichimoku_a()]


STAGES = ["_clean_data", "_validate_market_data", "_calculate_adaptive_gauges", "_add_advanced_features",
          "_add_market_regime_features", "_add_statistical_features", "_handle_nan_values",
          "_normalize_features", "_add_engineered_features"]


def stage_costs(p, d):
    """CPU time of each stage inside one preprocess_data call (class methods wrapped for the call)."""
    cls, acc = type(p), {}
    orig = {name: cls.__dict__[name] for name in STAGES}

    def wrap(name, f):
        def timed_stage(*a, **k):
            t = time.process_time()
            try:
                return f(*a, **k)
            finally:
                acc[name] = acc.get(name, 0.0) + time.process_time() - t
        return timed_stage

    try:
        for name in STAGES:
            setattr(cls, name, wrap(name, orig[name]))
        t = time.process_time()
        p.preprocess_data(d)
        total = time.process_time() - t
    finally:
        for name in STAGES:
            setattr(cls, name, orig[name])
    return total, acc


def bench_whole(n, d):
    sys.modules["pandas_ta"] = real_pandas_ta or types.ModuleType("pandas_ta")  # the full table
    p = fp.DataPreprocessor()
    p.preprocess_data(d.iloc[:1000])
    t_nat = timed(lambda: p.preprocess_data(d), 3)
    print("whole pipeline (full indicator table) vs the libraries' indicators alone:")
    print(f"  {'preprocess_data':<28} {t_nat * 1e3:9.1f} ms wall")
    for label, peer, lib in [("pandas-ta, 20 defaults", pta_defaults, real_pandas_ta),
                             ("ta, 19 of the defaults", ta_defaults, real_ta)]:
        if lib is None:
            print(f"  {label:<28} (not installed)")
            continue
        t_peer = timed(lambda: peer(d), 1 if n > 200_000 else 2)
        print(f"  {label:<28} {t_peer * 1e3:9.1f} ms wall   pipeline x{t_peer / t_nat:6.1f}")
    total, acc = min((stage_costs(p, d) for _ in range(3)), key=lambda r: r[0])
    print(f"  stages of one call (CPU ms): total {total * 1e3:.1f}")
    for name in STAGES:
        print(f"    {name:<32} {acc.get(name, 0.0) * 1e3:8.1f}")
    print(f"    {'(driver, checks, logging)':<32} {(total - sum(acc.values())) * 1e3:8.1f}")


def first_call():
    """Fresh process: import, construction and a 300-bar run; then the first read of feature_scalers."""
    code = """
import time
t0 = time.perf_counter()
import sys
import numpy as np, pandas as pd
t1 = time.perf_counter()
r = np.random.default_rng(1)
c = 100 * np.exp(np.cumsum(0.01 * r.standard_normal(300)))
d = pd.DataFrame({"open": c, "high": c * 1.01, "low": c * 0.99, "close": c, "volume": 1e5 + c})
t2 = time.perf_counter()
from korvane_ai import feature_pipeline as fp
p = fp.DataPreprocessor()
p.preprocess_data(d)
t3 = time.perf_counter()
mods = ",".join(m for m in ("sklearn", "scipy") if m in sys.modules) or "-"
p.feature_scalers
t4 = time.perf_counter()
print(t1 - t0, t3 - t2, t4 - t3, mods)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        print("first call: failed:", res.stderr[-500:])
        return
    base, run, scalers, mods = res.stdout.split()
    print(f"first call in a fresh process: numpy+pandas import {float(base) * 1e3:.0f} ms (not ours); "
          f"import + construct + 300-bar run {float(run) * 1e3:.0f} ms (scipy/sklearn loaded: {mods}); "
          f"first read of feature_scalers {float(scalers) * 1e3:.0f} ms (imports scikit-learn)")


# ---- runner ------------------------------------------------------------------------------------

def row(label, native, peer, scale=1.0):
    mark = "~" if scale != 1.0 else " "
    peer_t = peer * scale
    print(f"  {label:<28} native {native * 1e3:9.1f} ms   pandas {mark}{peer_t * 1e3:10.1f} ms   x{peer_t / native:8.1f}")
    return native, peer_t


def bench_size(n, full):
    d = bars(n)
    p = fp.DataPreprocessor()
    print(f"\n=== {n:,} bars ===")
    rows_apply = None if full or n <= APPLY_SAMPLE else APPLY_SAMPLE
    scale = 1.0 if rows_apply is None else n / APPLY_SAMPLE
    sys.modules["pandas_ta"] = real_pandas_ta or types.ModuleType("pandas_ta")  # open the gate: the table runs natively
    print("indicator table (pandas_ta importable; entries served natively):")
    tot_n = tot_p = 0.0
    for label, peer in TABLE_PEERS.items():
        names = TABLE_NAMES.get(label, [label])
        t_nat = timed(lambda: p._calculate_adaptive_gauges(d, names), 3)
        if label == "cci":
            t_peer, s = timed(lambda: peer(d, rows_apply)), scale
        else:
            t_peer, s = timed(lambda: peer(d)), 1.0
        a, b = row(label, t_nat, t_peer, s)
        tot_n, tot_p = tot_n + a, tot_p + b
    print(f"  {'TABLE TOTAL':<28} native {tot_n * 1e3:9.1f} ms   pandas  {tot_p * 1e3:10.1f} ms   x{tot_p / tot_n:8.1f}")
    sys.modules["pandas_ta"] = None  # closed gate, as on this machine
    print("stages:")
    row("basic indicators (4)", timed(lambda: p._calculate_basic_indicators(d, ["sma_20", "sma_50", "rsi", "macd"]), 3),
        timed(lambda: pd_basic(d)))
    row("candles + levels (13)", timed(lambda: p._add_advanced_features(d), 3), timed(lambda: pd_candles(d)))
    row("market regime (5)", timed(lambda: p._add_market_regime_features(d), 3), timed(lambda: pd_regime(d)))
    st = timed(lambda: p._add_statistical_features(d), 3)
    row("  stats: mean/std/skew/kurt+z", st, timed(lambda: pd_moments(d)))
    row("  stats: price_percentile", st, timed(lambda: pd_percentile(d, rows_apply)), scale)
    row("  stats: autocorr x3", st, timed(lambda: pd_autocorr(d, rows_apply)), scale)
    scaled = pd_scale(d)
    row("engineered (13, savgol)", timed(lambda: p._add_engineered_features(scaled), 3),
        timed(lambda: pd_engineered(scaled)))
    print("(the three stats rows time the one native call that computes all 17 columns)")
    t_nat = timed(lambda: p.preprocess_data(d))
    t_peer = timed(lambda: pd_pipeline(d, rows_apply))
    if rows_apply is not None:  # scale only the rolling-apply share of the peer
        head = d.iloc[:rows_apply]
        apply_t = timed(lambda: (pd_percentile(head), pd_autocorr(head)))
        t_peer = t_peer - apply_t + apply_t * scale
    row("preprocess_data (whole)", t_nat, t_peer, 1.0 if rows_apply is None else 1.000001)
    memory(p, d, n)
    bench_whole(n, d)


def memory(p, d, n):
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    out = p.preprocess_data(d)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    size = out.memory_usage(deep=True).sum()
    print(f"  peak traced memory of preprocess_data: {peak / 2**20:8.1f} MiB; output frame {size / 2**20:8.1f} MiB;"
          f" ratio {peak / size:4.2f}")
    code = f"import bench_features as b; b.rss_peak({n})"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__))] + sys.path))
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if res.returncode == 0:
        grow, size = (int(x) for x in res.stdout.split()[-2:])
        print(f"  peak resident growth (fresh process):  {grow / 2**20:8.1f} MiB; output frame {size / 2**20:8.1f} MiB;"
              f" ratio {grow / size:4.2f}")


def rss_peak(n):
    """In a fresh process: peak resident growth over the run (C++ scratch included)."""
    import psutil
    d = bars(n)
    fp.DataPreprocessor().preprocess_data(bars(200))  # lazy imports happen before the baseline
    gc.collect()
    before = psutil.Process().memory_info().rss
    out = fp.DataPreprocessor().preprocess_data(d)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    print(f"{peak} {out.memory_usage(deep=True).sum()}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--full", action="store_true", help="run the rolling-apply peers on every row")
    ap.add_argument("--memory-only", action="store_true", help="only the memory figures")
    args = ap.parse_args()
    import logging
    logging.getLogger("korvane_ai.feature_pipeline").setLevel(logging.ERROR)
    if not args.memory_only:
        first_call()
    for n in args.sizes:
        if args.memory_only:
            print(f"\n=== {n:,} bars ===")
            memory(fp.DataPreprocessor(), bars(n), n)
        else:
            bench_size(n, args.full)


if __name__ == "__main__":
    main()
