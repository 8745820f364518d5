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

    from korvane_ai.conductor import KorvaneAIFramework

    with KorvaneAIFramework(config) as framework:
        print("enabled models:", framework.get_enabled_models())
        window = bars[["open", "high", "low", "close", "volume"]].tail(60).to_numpy(dtype=float)
        record = framework.predict(window)
        print("decision record:", {k: record[k] for k in ("prediction_id", "model_id", "action", "confidence",
                                                          "reasoning", "timestamp")})
        print("member answers:", {name: answer.get("action", answer.get("error")) if isinstance(answer, dict)
                                  else answer for name, answer in record.get("model_predictions", {}).items()})
    log.info("quickstart finished")


if __name__ == "__main__":
    main()
