"""Quickstart: the sample bars through the package, end to end.

1. load the bars through the data source manager,
2. turn them into a feature frame,
3. backtest a moving-average crossover,
4. build a trading environment and train a small PPO agent on it,
5. train the facade's boosted trees and ask the facade for a decision,
6. save the trained trees through the facade (a local store by default) and load
   them back, then store them with the local storage provider, compressed,
7. serve the REST API (korvane-serve on 127.0.0.1), make a user with an API key
   through the records and call a few routes over HTTP.

`python quickstart.py --rest` runs only step 7.  It needs a PostgreSQL server
(POSTGRES_HOST / _PORT / _USER / _PASSWORD, defaults 127.0.0.1, 5432, postgres,
empty); the database POSTGRES_DB (default korvane_quickstart) is created when
missing and migrated by the server.
"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from typing import Dict, Optional

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.utils.logger import get_logger

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample_ohlcv.csv"
OHLCV = ["open", "high", "low", "close", "volume"]


def section(title: str) -> None:
    print(f"\n== {title}")


def main() -> None:
    log = get_logger("quickstart")
    config = KorvaneAIConfig()
    scratch = tempfile.TemporaryDirectory(prefix="korvane-quickstart-")
    config.storage.local_path = scratch.name  # the facade's models: a local store (type "local") by default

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
        def generate_signals(self, data: pd.DataFrame) -> NDArray[np.float64]:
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
        if framework.xgboost is None:  # the member could not be built (no xgboost)
            raise SystemExit("the facade has no boosted trees")
        trained = framework.xgboost.train(values[:-1], labels, epochs=1)
        print("boosted trees:", trained["status"])
        record = framework.predict(values[-60:])
        print("decision:", {k: record[k] for k in ("action", "confidence", "reasoning")})
        print("members:", {name: answer.get("action", answer.get("error"))
                           for name, answer in record.get("model_predictions", {}).items()})

        section("storage: the trained trees saved and loaded through the facade")
        model_id = framework.save_model("quickstart-trees", "xgboost", "csv", "SAMPLE", "1d")
        if model_id is None:
            raise SystemExit("the facade could not save the trees")
        _, meta = framework.load_model(model_id)
        print(f"saved as {model_id} under {scratch.name}, loaded back: {meta.get('model_type')}")

        section("storage: the trained trees in a compressed local store")
        import pickle

        with tempfile.TemporaryDirectory() as root:
            stored = store_compressed(pickle.dumps(framework.xgboost), root, "models/trees.pkl")
            print(f"stored {stored.relative_to(root)}: {stored.stat().st_size} bytes, gzip")
    scratch.cleanup()
    rest_service()
    log.info("quickstart finished")


def store_compressed(payload: bytes, root: str, name: str) -> pathlib.Path:
    """Stores the bytes under `name` in a local store at `root` with compression on; the stored file."""
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    store = LocalStorageProvider({"base_path": root, "enable_compression": True})
    if not store.connect():
        raise SystemExit(f"the local store at {root} cannot be used")
    upload = pathlib.Path(root) / "upload.bin"
    upload.write_bytes(payload)
    if not store.upload_file(str(upload), name, {"kind": "xgboost"}):
        raise SystemExit(f"the local store refused {name}")
    upload.unlink()
    return pathlib.Path(root) / (name + ".gz")  # compressed files carry the .gz suffix


def database_settings() -> Optional[Dict[str, str]]:
    """The POSTGRES_* settings, with the quickstart's database created when missing; None without a server."""
    import psycopg2

    settings = {"POSTGRES_HOST": os.environ.get("POSTGRES_HOST", "127.0.0.1"),
                "POSTGRES_PORT": os.environ.get("POSTGRES_PORT", "5432"),
                "POSTGRES_USER": os.environ.get("POSTGRES_USER", "postgres"),
                "POSTGRES_PASSWORD": os.environ.get("POSTGRES_PASSWORD", ""),
                "POSTGRES_DB": os.environ.get("POSTGRES_DB", "korvane_quickstart")}
    try:
        admin = psycopg2.connect(host=settings["POSTGRES_HOST"], port=settings["POSTGRES_PORT"], dbname="postgres",
                                 user=settings["POSTGRES_USER"], password=settings["POSTGRES_PASSWORD"])
    except psycopg2.OperationalError as exc:
        print(f"no PostgreSQL server answers ({str(exc).strip()}); REST step skipped")
        return None
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute("SELECT 1 FROM pg_database WHERE datname = %s", (settings["POSTGRES_DB"],))
        if cur.fetchone() is None:
            cur.execute(f'CREATE DATABASE "{settings["POSTGRES_DB"]}"')
    admin.close()
    return settings


def rest_service() -> None:
    section("REST service: korvane-serve on 127.0.0.1")
    import requests

    settings = database_settings()
    if settings is None:
        return
    os.environ.update(settings, KORVANE_AI_ENABLE_DB="true")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # the same as `korvane-serve --migrate --port <port>`
    server = subprocess.Popen([sys.executable, "-c",
                               "import sys; from korvane_ai.webapp import main; sys.exit(main(sys.argv[1:]))",
                               "--migrate", "--port", str(port), "--log-level", "warning"])
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(300):
            try:
                requests.get(base + "/openapi.json", timeout=1).raise_for_status()
                break
            except requests.RequestException:
                if server.poll() is not None:
                    raise SystemExit("korvane-serve stopped; see its messages above")
                time.sleep(0.2)
        print(f"serving on {base} (API description at {base}/docs)")

        from korvane_ai.model.account_records import UserModel

        name = "quickstart-" + uuid.uuid4().hex[:6]
        user = UserModel.create_user(name, f"{name}@example.com", uuid.uuid4().hex)
        if user is None:
            raise SystemExit("could not create the quickstart user")
        key = user.create_api_key("quickstart")  # shown once; only its SHA-256 is stored
        print(f"user {name} with an API key (key_hash only in the database)")

        http = requests.Session()
        http.headers["Authorization"] = f"Bearer {key}"
        model = http.post(base + "/models", json={"name": f"{name}-trees", "version": "1.0",
                                                  "type": "classification", "framework": "xgboost"}).json()["data"]
        print("POST /models ->", model["id"], model["status"])
        r = http.patch(f"{base}/models/{model['id']}/status", json={"status": "production"})
        print("PATCH /models/{id}/status ->", r.status_code, r.json()["data"]["status"])
        r = http.post(base + "/predictions", json={"model_id": model["id"], "symbol_id": str(uuid.uuid4()),
                                                   "timeframe_id": str(uuid.uuid4()),
                                                   "input_data": {"close": [101.2, 101.9, 102.4]}})
        request = r.json()["data"]
        print("POST /predictions ->", r.status_code, request["id"], request["status"])
        print("GET /predictions/user/{me} ->", len(http.get(f"{base}/predictions/user/{user.id}").json()["data"]),
              "request(s)")
        print("GET /users/profile/me ->", http.get(base + "/users/profile/me").json()["data"]["username"])
        r = requests.post(base + "/models", json={"name": "x", "version": "1", "type": "t", "framework": "f"},
                          headers={"Authorization": "Bearer not-a-key"})
        print("POST /models with a wrong key ->", r.status_code, r.json()["detail"])
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    if "--rest" in sys.argv[1:]:
        rest_service()
    else:
        main()
