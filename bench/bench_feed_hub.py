"""DataSourceManager loading overhead against plain pandas.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_feed_hub.py [--rows 1000000]

The manager's work is pandas work (reading, one deep copy, relabelling, deriving
columns from close); this measures what its checks and glue add on top, in one run:
  * CSV file with a Date,Open,High,Low,Close,Volume header: load_data("csv") vs
    pd.read_csv(index_col=0, parse_dates=True) + rename;
  * caller frame with only a price column: load_data("variable") (relabel and derive
    open/high/low/volume) vs the same steps written in pandas;
  * cache hit of the Yahoo Finance loader (a deep copy) vs DataFrame.copy().
Prints milliseconds for both and the ratio pandas/manager (above 1: manager faster).
"""
import argparse
import logging
import os
import tempfile
import time
import types

import numpy as np
import pandas as pd

from korvane_ai.modules import feed_hub

logging.getLogger("korvane_ai.modules.feed_hub").setLevel(logging.ERROR)
MAP = {"Open": "open", "High": "high", "Low": "low", "Close": "close", "Volume": "volume", "price": "close"}


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1e3


def report(name, native, peer):
    print(f"{name:<34} manager {native:9.2f} ms   pandas {peer:9.2f} ms   ratio {peer / native:5.2f}")


def pandas_price_only(frame):
    df = frame.copy(deep=True)
    df.columns = [MAP.get(c, c) for c in df.columns]
    opens = df["close"].shift(1)
    opens.iloc[0] = df["close"].iloc[0]
    df["open"] = opens
    df["high"] = df["close"].copy()
    df["low"] = df["close"].copy()
    df["volume"] = 1000
    return df


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    n = ap.parse_args().rows
    rng = np.random.default_rng(0)
    close = 100 + rng.standard_normal(n).cumsum()
    index = pd.date_range("2000-01-01", periods=n, freq="min", name="Date")
    bars = pd.DataFrame({"Open": close, "High": close + 1, "Low": close - 1, "Close": close,
                         "Volume": rng.integers(1, 10_000, n)}, index=index)
    m = feed_hub.DataSourceManager()
    print(f"rows: {n}")

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bars.csv")
        bars.to_csv(path)
        report("csv file", best(lambda: m.load_data("csv", file_path=path), 3),
               best(lambda: pd.read_csv(path, index_col=0, parse_dates=True).rename(columns=MAP), 3))

    price = pd.DataFrame({"price": close}, index=index)
    report("caller frame, price only", best(lambda: m.load_data("variable", data=price)),
           best(lambda: pandas_price_only(price)))
    report("caller frame, full OHLCV", best(lambda: m.load_data("variable", data=bars)),
           best(lambda: bars.copy(deep=True).rename(columns=MAP)))

    feed_hub.yf = types.SimpleNamespace(download=lambda **kw: bars)
    feed_hub.is_yfinance_available = lambda: True
    m.load_data("yfinance", symbols="AAPL")
    report("yfinance cache hit", best(lambda: m.load_data("yfinance", symbols="AAPL")),
           best(lambda: bars.copy(deep=True)))


if __name__ == "__main__":
    main()
