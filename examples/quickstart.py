"""Quickstart: the sample bars through the package, end to end.

1. load the bars through the data source manager,
2. turn them into a feature frame,
3. backtest a moving-average crossover,
4. build a trading environment and train a small PPO agent on it,
5. train the facade's boosted trees and ask the facade for a decision,
6. store the trained trees with the local storage provider.
"""
import pathlib
import tempfile
import time

import numpy as np

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.utils.logger import get_logger

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample_ohlcv.csv"
OHLCV = ["open", "high", "low", "close", "volume"]


def section(title: str) -> None:
    print(f"\n== {title}")


def main() -> None:
    log = get_logger("quickstart")
    config = KorvaneAIConfig()

    section("market data")
    from korvane_ai.modules.feed_hub import DataSourceManager

    bars = DataSourceManager().load_data("csv", file_path=str(DATA))
    print(f"{len(bars)} bars from {DATA.name}: {bars.index[0].date()} .. {bars.index[-1].date()}")

    section("features")
    from korvane_ai.feature_pipeline import DataPreprocessor

    started = time.perf_counter()
    features = DataPreprocessor().preprocess_data(bars[OHLCV])
    print(f"{features.shape[1]} feature columns over {features.shape[0]} rows "
          f"in {1000 * (time.perf_counter() - started):.0f} ms, e.g. {list(features.columns[5:12])}")

    section("backtest: 20/50 moving-average crossover")
    from korvane_ai.modules.replay_engine import BacktestEngine

    class Crossover:
        def generate_signals(self, data):
            close = data["close"]
            return np.where(close.rolling(20).mean() > close.rolling(50).mean(), 1.0, 0.0)

    result = BacktestEngine({}).run_backtest(bars, Crossover(), initial_capital=10_000.0,
                                             commission=0.001, slippage=0.0005)
    print({k: round(v, 4) if isinstance(v, float) else v for k, v in result.items() if k != "trades"})

    section("reinforcement learning: PPO on the trading environment")
    from korvane_ai.modules.agent_zoo import Baseline3Integration
    from korvane_ai.modules.arena_builder import build_env

    env = build_env(config, bars[OHLCV].tail(600), None)
    agent = Baseline3Integration(config)
    agent.create("PPO", env)
    started = time.perf_counter()
    agent.train(2048)
    print(f"trained 2048 steps in {time.perf_counter() - started:.1f} s")
    obs, _ = env.reset(seed=7)
    done = False
    while not done:
        action, _ = agent.predict_action(obs)
        obs, _, terminated, truncated, info = env.step(action)
        done = terminated or truncated
    print(f"one greedy episode: equity {env.equity:,.2f}, closed trades {len(env.trades)}, "
          f"open positions {len(env.positions)}")

    section("facade: boosted trees and an ensemble decision")
    from korvane_ai.conductor import KorvaneAIFramework

    values = bars[OHLCV].to_numpy(dtype=float)
    # label each bar by the next bar's move: 1 buy (> +0.5 %), 2 sell (< -0.5 %), 0 hold
    move = values[1:, 3] / values[:-1, 3] - 1.0
    labels = np.where(move > 0.005, 1, np.where(move < -0.005, 2, 0))
    with KorvaneAIFramework(config) as framework:
        trained = framework.xgboost.train(values[:-1], labels, epochs=1)
        print("boosted trees:", trained["status"])
        record = framework.predict(values[-60:])
        print("decision:", {k: record[k] for k in ("action", "confidence", "reasoning")})
        print("members:", {name: answer.get("action", answer.get("error"))
                           for name, answer in record.get("model_predictions", {}).items()})

        section("storage: the trained trees in a local store")
        import pickle

        from korvane_ai.utils.disk_backend import LocalStorageProvider

        with tempfile.TemporaryDirectory() as root:
            store = LocalStorageProvider({"base_path": root, "compression": True})
            store.connect()
            model_file = pathlib.Path(root) / "upload.pkl"
            model_file.write_bytes(pickle.dumps(framework.xgboost))
            store.upload_file(str(model_file), "models/trees.pkl", {"kind": "xgboost"})
            print("stored:", store.list_files("models"), store.get_file_info("models/trees.pkl")["size"], "bytes")
    log.info("quickstart finished")


if __name__ == "__main__":
    main()
