"""Small hand-made bar frames for the trading environment."""
import datetime

import numpy as np
import pandas as pd
import pytest

from korvane_ai.trading_arena import BaseEnvironment, Position


def bars(closes, volume=1000.0, index=None, **extra):
    """A bar frame whose open/high/low equal the close."""
    closes = np.asarray(closes, dtype=float)
    frame = pd.DataFrame(
        {"open": closes, "high": closes, "low": closes, "close": closes, "volume": volume},
        index=index,
    )
    for name, values in extra.items():
        frame[name] = values
    return frame


def make_env(closes=(100.0,) * 10, config=None, **extra):
    env = BaseEnvironment(dict(config or {}), bars(closes, **extra))
    env.reset()
    return env


def position(side="long", size=1000.0, entry=100.0, current=100.0, **fields):
    return Position("default", side, size, entry, current, datetime.datetime(2024, 1, 1), **fields)


@pytest.fixture
def daily_frame():
    """60 trading days of a gently rising, wobbling price with a time index."""
    idx = pd.date_range("2024-01-01", periods=60, freq="D")
    t = np.arange(60)
    closes = 100.0 + 0.3 * t + 2.0 * np.sin(t / 3.0)
    return bars(closes, volume=1000.0 + 10.0 * t, index=idx)
