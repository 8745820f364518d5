"""Writes data/sample_ohlcv.csv: 2,000 daily bars of a synthetic instrument.

Reproducible (fixed seed): a geometric random walk whose drift and volatility
switch between calm, trending and turbulent regimes, with intrabar ranges and
volume that follow volatility.  Run again and the file is byte-identical.
"""
import pathlib

import numpy as np
import pandas as pd

SEED = 20261214
N_BARS = 2000


def make_frame(n_bars: int = N_BARS, seed: int = SEED) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    regimes = np.repeat(rng.integers(0, 3, size=n_bars // 100 + 1), 100)[:n_bars]
    drift = np.array([0.0002, 0.0012, -0.0008])[regimes]
    vol = np.array([0.008, 0.012, 0.03])[regimes]
    log_ret = drift + vol * rng.standard_normal(n_bars)
    close = 100.0 * np.exp(np.cumsum(log_ret))
    open_ = np.empty(n_bars)
    open_[0] = 100.0
    open_[1:] = close[:-1] * np.exp(0.2 * vol[1:] * rng.standard_normal(n_bars - 1))
    wick = np.abs(rng.standard_normal((2, n_bars))) * vol * close
    high = np.maximum(open_, close) + wick[0]
    low = np.minimum(open_, close) - wick[1]
    volume = np.round(1e6 * (1.0 + 20.0 * vol) * rng.lognormal(0.0, 0.3, n_bars))
    index = pd.bdate_range("2018-01-01", periods=n_bars, name="timestamp")
    return pd.DataFrame(
        {"open": open_, "high": high, "low": low, "close": close, "volume": volume},
        index=index,
    ).round({"open": 4, "high": 4, "low": 4, "close": 4})


def main() -> None:
    out = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample_ohlcv.csv"
    out.parent.mkdir(exist_ok=True)
    make_frame().to_csv(out, float_format="%.4f")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
