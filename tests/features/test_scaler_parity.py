"""The scaling step fits its three scalers natively: the fitted parameters and
the scaled frame must equal what scikit-learn's own fit gives, to the bit,
including the cases the native fit hands back to the library."""
import pathlib

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the library's own overflow notes
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "data" / "sample_ohlcv.csv"
PRICES = ["open", "high", "low", "close"]
ATTRS = {
    "MinMaxScaler": ["n_features_in_", "n_samples_seen_", "scale_", "min_", "data_min_", "data_max_", "data_range_"],
    "StandardScaler": ["n_features_in_", "n_samples_seen_", "mean_", "var_", "scale_"],
    "RobustScaler": ["n_features_in_", "center_", "scale_"],
}


def bits(a):
    a = np.asarray(a)
    return a.dtype, a.shape, a.tobytes()


def reference(df, cols, cls):
    """The scaler as scikit-learn fits it: on the group as one column-major block."""
    block = np.asfortranarray(np.column_stack([df[c].to_numpy(np.float64) for c in cols]))
    return cls().fit(block)


def assert_same_scaler(ours, ref):
    assert type(ours) is type(ref)
    for name in ATTRS[type(ref).__name__]:
        a, b = getattr(ours, name), getattr(ref, name)
        assert type(a) is type(b), name
        assert bits(a) == bits(b), (name, a, b)
    assert list(vars(ours)) == list(vars(ref)) + ["feature_names_in_"]


def columns(n, rng):
    """Columns of the kinds the indicator group holds: smooth, noisy, ties, flags, constant, extremes."""
    walk = np.cumsum(rng.standard_normal(n))
    return {
        "walk": walk,
        "noise": rng.standard_normal(n) * 10.0 ** rng.integers(-8, 8, n),
        "ties": rng.integers(0, 5, n).astype(np.float64),
        "flag": (rng.random(n) < 0.1).astype(np.int64),
        "const": np.full(n, 3.25),
        "tiny": 1e-300 * rng.random(n),
        "huge": np.full(n, 1e308) * np.sign(rng.standard_normal(n)),
        "neg": -np.abs(walk) - 1.0,
    }


@pytest.mark.parametrize("n", [1, 2, 3, 7, 8, 9, 128, 129, 599, 600, 601, 1000, 4096, 200_003])
def test_scalers_equal_sklearn(fp, n):
    rng = np.random.default_rng(n)
    cols = columns(n, rng)
    df = pd.DataFrame({"open": cols["walk"] + 100, "high": cols["walk"] + 101, "low": cols["walk"] + 99,
                       "close": cols["walk"] + 100.5, "volume": np.round(1e5 * rng.lognormal(0, 0.4, n))} | cols)
    p = fp.DataPreprocessor()
    out = p._normalize_features(df)
    indicators = list(cols)
    groups = [("price", PRICES, MinMaxScaler), ("volume", ["volume"], StandardScaler),
              ("indicators", indicators, RobustScaler)]
    for key, cols_, cls in groups:
        ref = reference(df, cols_, cls)
        assert_same_scaler(p.feature_scalers[key], ref)
        assert list(p.feature_scalers[key].feature_names_in_) == cols_
        with np.errstate(all="ignore"):
            expected = ref.transform(np.asfortranarray(df[cols_].to_numpy(np.float64)))
        for j, c in enumerate(cols_):
            assert bits(out[c].to_numpy()) == bits(expected[:, j]), (key, c)


def hard_columns(n, rng):
    """Columns that mislead a strided sample or pile many equal values at a
    quartile: every period and phase, long plateaus, two values split at a
    quartile, outliers on a regular grid, sorted and reversed runs."""
    i = np.arange(n)
    cols = {f"period{k}": (i % k == k // 2) * 1e6 + rng.standard_normal(n) for k in (8, 13, 40, 64, 97)}
    cols |= {
        "plateau": np.repeat(rng.standard_normal(n // 500 + 1), 500)[:n],
        "split_q1": (i >= n // 4).astype(np.float64),
        "split_q3": (i >= 3 * n // 4).astype(np.float64),
        "split_mid": (i >= n // 2).astype(np.float64),
        "three": np.select([i % 4 == 0, i % 4 == 1], [-1.0, 0.5], 2.0),
        "sorted": np.sort(rng.standard_normal(n)),
        "reversed": np.sort(rng.standard_normal(n))[::-1].copy(),
        "grid_outliers": np.where(i % 37 == 0, 1e300, rng.random(n)),
        "infinite_tails": np.where(i % 3 == 0, -1e308, np.where(i % 3 == 1, 1e308, rng.random(n))),
    }
    return cols


@pytest.mark.parametrize("n", [8192, 8193, 65_537, 300_001])
def test_robust_fit_exact_on_hard_columns(fp, n):
    rng = np.random.default_rng(n)
    cols = hard_columns(n, rng)
    df = pd.DataFrame({c: np.linspace(1, 2, n) for c in PRICES} | {"volume": np.linspace(1, 9, n)} | cols)
    p = fp.DataPreprocessor()
    out = p._normalize_features(df)
    ref = reference(df, list(cols), RobustScaler)
    assert_same_scaler(p.feature_scalers["indicators"], ref)
    with np.errstate(all="ignore"):
        expected = ref.transform(np.asfortranarray(df[list(cols)].to_numpy(np.float64)))
    for j, c in enumerate(cols):
        assert bits(out[c].to_numpy()) == bits(expected[:, j]), c


@pytest.mark.parametrize("n", [700, 20_000])
@pytest.mark.parametrize("case", ["nan", "inf", "negative_zero", "mixed_zero_median"])
def test_library_fit_where_native_cannot_vouch(fp, case, n):
    """Missing or infinite values and zeros of both signs at an order statistic:
    the result (or the error) is the library's own."""
    rng = np.random.default_rng(5)
    x = rng.standard_normal(n)
    if case == "nan":
        x[::7] = np.nan
    elif case == "inf":
        x[3] = np.inf
    elif case == "negative_zero":
        x[:] = -0.0
    else:
        x[: n // 2] = 0.0
        x[n // 2:] = -0.0
    df = pd.DataFrame({c: np.linspace(1, 2, n) for c in PRICES} | {"volume": np.linspace(1, 9, n), "x": x})
    p = fp.DataPreprocessor()
    if case == "inf":
        with pytest.raises(ValueError, match="infinity"):
            RobustScaler().fit(df[["x"]].to_numpy())
        with pytest.raises(ValueError, match="infinity"):
            p._normalize_features(df)
        return
    out = p._normalize_features(df)
    ref = reference(df, ["x"], RobustScaler)
    assert_same_scaler(p.feature_scalers["indicators"], ref)
    with np.errstate(all="ignore"):
        assert bits(out["x"].to_numpy()) == bits(ref.transform(df[["x"]].to_numpy())[:, 0])


def test_pipeline_frame_equals_the_library_fit_on_sample_data(fp):
    """The whole pipeline on the sample bars: the frame is bit-identical to the
    one the scikit-learn fit gives (scaling by the library's own transform)."""
    bars = pd.read_csv(SAMPLE)
    p = fp.DataPreprocessor()
    out = p.preprocess_data(bars)

    # the same stages by hand, with the library fitting the scalers
    q = fp.DataPreprocessor()
    d = q._clean_data(bars)
    d = q._calculate_adaptive_gauges(d, q.default_indicators)
    for step in ("_add_advanced_features", "_add_market_regime_features", "_add_statistical_features",
                 "_handle_nan_values"):
        d = getattr(q, step)(d)
    ind = [c for c, t in d.dtypes.items() if c not in PRICES + ["volume", "timestamp"] and t in ("int64", "float64")]
    scaled = d.copy()
    for key, cols_, cls in [("price", PRICES, MinMaxScaler), ("volume", ["volume"], StandardScaler),
                            ("indicators", ind, RobustScaler)]:
        ref = reference(d, cols_, cls)
        assert_same_scaler(p.feature_scalers[key], ref)
        values = ref.transform(np.asfortranarray(d[cols_].to_numpy(np.float64)))
        for j, c in enumerate(cols_):
            scaled[c] = values[:, j]
    expected = q._add_engineered_features(scaled)
    assert list(out.columns) == list(expected.columns)
    for c in out.columns:
        assert out[c].dtype == expected[c].dtype, c
        if out[c].dtype.kind in "fi":
            assert bits(out[c].to_numpy()) == bits(expected[c].to_numpy()), c
        else:
            assert out[c].equals(expected[c]), c


def test_scaler_objects_are_built_when_read(fp, tmp_path):
    """Building a preprocessor and running the pipeline import neither
    scikit-learn nor scipy; reading feature_scalers gives the library's objects."""
    import json
    import os
    import subprocess
    import sys

    code = f"""
import json, sys
import pandas as pd
from korvane_ai.feature_pipeline import DataPreprocessor
p = DataPreprocessor()
p.preprocess_data(pd.read_csv({str(SAMPLE)!r}))
before = sorted(m for m in ("sklearn", "scipy") if m in sys.modules)
names = p.get_feature_names()
kinds = [type(s).__name__ for s in p.feature_scalers.values()]
print(json.dumps([before, names, kinds]))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(x for x in sys.path if x))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    before, names, kinds = json.loads(proc.stdout.strip().splitlines()[-1])
    assert before == [] and names == ["price", "volume", "indicators"]
    assert kinds == ["MinMaxScaler", "StandardScaler", "RobustScaler"]


def test_a_held_map_sees_later_fits(fp):
    n = 50
    a = pd.DataFrame({c: np.linspace(1, 2, n) for c in PRICES} | {"volume": np.linspace(1, 9, n)})
    b = a * 3.0
    p = fp.DataPreprocessor()
    p._normalize_features(a)
    held = p.feature_scalers
    first = held["price"]
    p._normalize_features(b)
    assert held is p.feature_scalers and held["price"] is not first
    assert held["price"].data_max_[0] == 6.0 and list(held) == ["price", "volume"]
    p.feature_scalers = {}
    assert p.get_feature_names() == [] and p.feature_scalers == {}
    p._normalize_features(a.assign(x=np.arange(n)))
    assert p.get_feature_names() == ["price", "volume", "indicators"]
    assert p.feature_scalers["indicators"].center_[0] == 24.5


def test_columns_rewritten_in_place_belong_to_the_run(fp, ohlcv, with_pandas_ta):
    """A plain run rewrites the columns its own steps made where they lie; the
    caller's frame, a subclass's run and anything a custom indicator holds are
    untouched, and all runs give the same frame."""
    class Sub(fp.DataPreprocessor):
        pass

    bars = ohlcv(n=700).assign(extra=np.where(np.arange(700) % 9 == 0, np.nan, 1.5))
    keep = bars.copy(deep=True)
    plain = fp.DataPreprocessor().preprocess_data(bars)
    other = Sub().preprocess_data(bars)
    pd.testing.assert_frame_equal(plain, other, check_exact=True)
    pd.testing.assert_frame_equal(bars, keep, check_exact=True)
    held = {}

    def grab(df):
        held["rsi"], held["values"] = df["rsi"], df["rsi"].to_numpy().copy()
        return df["close"] * 2

    fp.DataPreprocessor().preprocess_data(bars, custom_indicators={"twice": grab})
    np.testing.assert_array_equal(held["rsi"].to_numpy(), held["values"])
