"""Quickstart: load the shipped sample bars and walk through the package."""
import pathlib

import pandas as pd

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.utils.logger import get_logger

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample_ohlcv.csv"


def main() -> None:
    log = get_logger("quickstart")
    bars = pd.read_csv(DATA, index_col="timestamp", parse_dates=True)
    print(f"loaded {len(bars)} bars from {DATA.name}: {bars.index[0].date()} .. {bars.index[-1].date()}")
    config = KorvaneAIConfig()
    print("ensemble method:", config.get("ensemble_method", "weighted_average"))
    log.info("quickstart finished")


if __name__ == "__main__":
    main()
