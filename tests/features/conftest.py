"""Fixtures of the feature pipeline tests: a reproducible OHLCV generator and
the two states of the optional pandas_ta import (absent, importable)."""
import sys
import types

import numpy as np
import pandas as pd
import pytest


def make_ohlcv(n=300, seed=7, *, gaps=False, flat_run=False, constant=False, start=100.0):
    """Random-walk bars with consistent high/low; options add missing values,
    a run of identical bars, or make every bar the same."""
    rng = np.random.default_rng(seed)
    close = start * np.exp(np.cumsum(0.01 * rng.standard_normal(n)))
    open_ = np.empty(n)
    open_[0] = start
    open_[1:] = close[:-1] * np.exp(0.002 * rng.standard_normal(n - 1))
    wick = np.abs(rng.standard_normal((2, n))) * 0.005 * close
    high = np.maximum(open_, close) + wick[0]
    low = np.minimum(open_, close) - wick[1]
    volume = np.round(1e5 * rng.lognormal(0.0, 0.4, n))
    frame = pd.DataFrame({"open": open_, "high": high, "low": low, "close": close, "volume": volume})
    if flat_run and n > 60:
        # 45 identical bars (no range, equal closes), then one more bar with high == low
        frame.iloc[100:145] = frame.iloc[100].to_numpy()
        frame.loc[100:144, ["open", "high", "low"]] = frame.loc[100, "close"]
    if constant:
        frame[["open", "high", "low", "close"]] = start
        frame["volume"] = 1000.0
    if gaps:
        for k, name in enumerate(frame.columns):
            rows = rng.choice(np.arange(5, n), size=max(1, n // 40), replace=False)
            frame.loc[rows, name] = np.nan
    return frame


@pytest.fixture
def ohlcv():
    return make_ohlcv


@pytest.fixture
def without_pandas_ta(monkeypatch):
    """`import pandas_ta` raises ImportError (whether or not it is installed)."""
    monkeypatch.setitem(sys.modules, "pandas_ta", None)


@pytest.fixture
def with_pandas_ta(monkeypatch):
    """`import pandas_ta` succeeds: a placeholder module, since the indicator
    entries are served by the native kernels and never call into it."""
    monkeypatch.setitem(sys.modules, "pandas_ta", types.ModuleType("pandas_ta"))


@pytest.fixture
def fp():
    return pytest.importorskip("korvane_ai.feature_pipeline")
