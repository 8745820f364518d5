"""Evaluation and backtest runs through the real backtest engine, the historical backtest over
attached objects, webhooks and close-order notices through the real callback registry, and data
loading through the real data source manager."""
import sys
import types
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from .conftest import messages

SAMPLE = Path(__file__).resolve().parents[2] / "data" / "sample_ohlcv.csv"
FIELDS = dict(model_name="trees", broker="binance", symbol="BTCUSDT", timeframe="1d")


pytestmark = pytest.mark.usefixtures("caplog_info")


@pytest.fixture
def stored_trees(facade, real, tmp_path):
    """Trees that buy when f is 1 and hold when it is 0, stored through the facade on the local provider,
    with the real backtest engine attached."""
    from korvane_ai.modules.replay_engine import BacktestEngine
    from korvane_ai.utils.disk_backend import LocalStorageProvider

    real.attach(facade, xgboost=real.trees())
    f = np.tile([0.0, 1.0], 40)
    frame = pd.DataFrame({"f": f, "close": 100.0, "label": f.astype(int)})
    assert facade.train(frame, epochs=1)["xgboost"]["status"] == "completed"
    facade.persistence_hub = LocalStorageProvider({"base_path": str(tmp_path / "store")})
    facade.replay_engine = BacktestEngine({})
    model_id = facade.save_model(model_type="xgboost", **FIELDS)
    facade.xgboost = facade.models["xgboost"] = None  # evaluation must use the stored model
    return facade, model_id


BARS = pd.DataFrame({"f": [1.0, 0.0, 0.0, 0.0], "close": [100.0, 110.0, 121.0, 121.0]},
                    index=pd.date_range("2024-01-01", periods=4, freq="D"))


def test_evaluate_runs_the_stored_model_through_the_engine(stored_trees):
    fw, model_id = stored_trees
    r = fw.evaluate(model_id, BARS, commission=0.0, slippage=0.0)
    # buys at the first close (100) and holds to the end (121): 100 units, +2100
    assert list(r) == ["total_return", "sharpe_ratio", "max_drawdown", "final_balance", "trades", "timestamp"]
    assert r["total_return"] == pytest.approx(2100.0) and r["final_balance"] == pytest.approx(12100.0)
    assert r["max_drawdown"] == 0.0 and len(r["trades"]) == 1
    trade = r["trades"][0]
    assert (trade["side"], trade["entry_price"], trade["exit_price"]) == ("long", 100.0, 121.0)
    # daily equity returns 0, 10 %, 10 %, 0, annualised over 252 bars
    assert r["sharpe_ratio"] == pytest.approx(np.mean([0, .1, .1, 0]) / np.std([0, .1, .1, 0], ddof=1) * np.sqrt(252))
    assert fw.model_states["xgboost"] == "enabled" and fw.models["xgboost"] is not None
    # the balance given is the balance used
    r = fw.evaluate(model_id, BARS, initial_balance=5000, commission=0.0, slippage=0.0)
    assert r["final_balance"] == pytest.approx(6050.0) and r["total_return"] == pytest.approx(1050.0)


def test_evaluate_failures_answer_the_error_summary(stored_trees, caplog):
    fw, model_id = stored_trees
    r = fw.evaluate("not-stored", BARS)
    assert r["error"] == "Model not found: not-stored" and r["final_balance"] == 10000.0 and r["trades"] == []
    assert "Model evaluation failed: Model not found: not-stored" in messages(caplog)
    r = fw.evaluate(model_id, pd.DataFrame({"close": [1.0, 2.0]}))  # not the features the trees read
    assert "error" in r and r["total_return"] == 0.0
    fw.replay_engine = None
    r = fw.evaluate(model_id, BARS)
    assert r["error"] == "Backtest engine not initialized"
    with pytest.raises(TypeError, match="model_path"):
        fw.evaluate(None, BARS)


def test_backtest_runs_end_to_end(stored_trees):
    fw, model_id = stored_trees
    fw.replay_engine.register_data("BTCUSDT", BARS)
    run = fw.run_backtest(model_id, "BTCUSDT", "2024-01-01", "2024-01-04", initial_balance=10000, commission=0.0)
    # the stored trees buy on the first bar and hold: the engine's own run of those targets
    alone = fw.replay_engine.run_backtest(BARS, np.array([1.0, np.nan, np.nan, np.nan]), commission=0.0)
    assert run["final_capital"] == alone["final_capital"] and 12000 < run["final_capital"] < 12100
    runs = fw.list_backtests(model_id=model_id)
    assert len(runs) == 1 and runs[0]["status"] == "completed" and runs[0]["initial_balance"] == 10000.0
    assert runs[0]["results"]["final_capital"] == run["final_capital"]
    assert fw.get_backtest_results(runs[0]["backtest_id"]) == runs[0]
    assert run["backtest_id"] == runs[0]["backtest_id"]  # the caller can ask for the run it started
    assert fw.get_backtest_results("unknown") == {}
    assert fw.list_backtests(status="failed") == []
    # a date range without bars fails the run, which the engine keeps as failed
    with pytest.raises(ValueError, match="No market data"):
        fw.run_backtest(model_id, "BTCUSDT", "2030-01-01", "2030-02-01")
    assert [r["status"] for r in fw.list_backtests(model_id=model_id)] == ["completed", "failed"]


def test_backtest_run_guards(framework, monkeypatch, caplog):
    for call in (lambda: framework.run_backtest("m", "S", "a", "b"), lambda: framework.get_backtest_results("x"),
                 framework.list_backtests):
        with pytest.raises(RuntimeError, match="^Backtest engine not initialized$"):
            call()
    assert caplog.records == []
    with pytest.raises(TypeError, match="symbol"):
        framework.run_backtest("m", None, "a", "b")
    framework.replay_engine = SimpleNamespace(list_backtests=lambda m, s: iter([SimpleNamespace(a=1), 5]),
                                              get_backtest_results=lambda i: None)
    assert framework.list_backtests() == [] and framework.get_backtest_results("x") == {}
    assert messages(caplog)[-1].startswith("Failed to list backtests: ")
    engine_module = types.ModuleType("korvane_ai.modules.replay_engine")  # without BacktestConfig
    monkeypatch.setitem(sys.modules, "korvane_ai.modules.replay_engine", engine_module)
    with pytest.raises(RuntimeError, match="^Backtest functionality not available: "):
        framework.run_backtest("m", "S", "a", "b")
    assert messages(caplog)[-1].startswith("Backtest engine module not available: ")
    assert not any(m.startswith("Failed to run backtest") for m in messages(caplog))


def test_historical_backtest_over_attached_objects(framework):
    r = framework.backtest(None)
    assert r["simulation"] == {"pnl": 0.0, "trades": []} and r["analysis"] == {"sharpe_ratio": 0.0, "max_drawdown": 0.0}
    assert r["portfolio"] == {} and list(r) == ["simulation", "analysis", "portfolio", "timestamp"]
    seen = []
    framework.price_sandbox = SimpleNamespace(simulate=lambda d, **kw: {"pnl": 250.5, "trades": [1, 2, 3], "kw": kw})
    framework.combined_insight = SimpleNamespace(analyze_performance=lambda s: {"sharpe_ratio": 1.2, "max_drawdown": 0.1})
    framework.monitoring = SimpleNamespace(track_backtest_results=lambda s, a: seen.append((s, a)))
    framework.portfolio = SimpleNamespace(cash=5.0)
    r = framework.backtest([1, 2], window=3)
    assert r["simulation"]["kw"] == {"window": 3} and r["portfolio"] == {"cash": 5.0}
    assert seen == [(r["simulation"], r["analysis"])]


# --- webhooks and close-order notices -------------------------------------------------------------


def test_webhooks_through_the_callback_registry(facade, webhook_sink):
    framework = facade
    from korvane_ai.modules.hook_dispatcher import CallbackManager

    framework.hook_dispatcher = hooks = CallbackManager({})
    made = framework.create_webhook(webhook_sink.url, ["close_order"], secret_key="s3cret", user_id="u1")
    assert made["url"] == webhook_sink.url and made["event_types"] == ["close_order"]
    assert made["signed"] is True and "s3cret" not in str(made)  # the fields, never the secret
    assert [w["webhook_id"] for w in framework.list_webhooks("u1")] == [made["webhook_id"]]
    assert framework.list_webhooks("u2") == []
    unowned = framework.create_webhook(webhook_sink.url, ["prediction"])
    # without a user every webhook is listed, owned or not
    assert [w["webhook_id"] for w in framework.list_webhooks()] == [made["webhook_id"], unowned["webhook_id"]]
    assert framework.delete_webhook(unowned["webhook_id"]) is True
    answer = framework.trigger_close_order_callback(prediction_id="p1", position_id="pos", trade_id="t",
                                                    event_data={"positions_count": 1})
    assert answer is True
    hooks.flush_webhooks(timeout=10)
    assert len(webhook_sink.received) == 1 and "p1" in str(webhook_sink.received[0][1])
    assert framework.delete_webhook(made["webhook_id"], "u2") is False
    assert framework.delete_webhook(made["webhook_id"], "u1") is True
    assert framework.list_webhooks() == []


def test_webhook_guards(framework, caplog):
    for call in (lambda: framework.create_webhook("http://h", []), lambda: framework.delete_webhook("w"),
                 framework.list_webhooks):
        with pytest.raises(RuntimeError, match="^Callback manager not initialized$"):
            call()
    assert caplog.records == []
    assert framework.trigger_close_order_callback("p") is False
    assert messages(caplog) == ["Callback manager not initialized, skipping callback"]
    with pytest.raises(TypeError, match="event_types"):
        framework.create_webhook("http://h", ("a",))
    with pytest.raises(TypeError, match="position_id"):
        framework.trigger_close_order_callback("p", position_id=3)
    calls = []

    def fail(*a):
        raise ValueError("refused")

    framework.hook_dispatcher = SimpleNamespace(create_webhook=fail, delete_webhook=fail, list_webhooks=fail,
                                                trigger_close_order_callback=lambda *a: calls.append(a) or "as is")
    with pytest.raises(ValueError, match="refused"):
        framework.create_webhook("http://h", [])
    assert framework.delete_webhook("w") is False and framework.list_webhooks() == []
    assert framework.trigger_close_order_callback("p") == "as is" and calls == [("p", None, None, None)]
    assert [m.split(":")[0] for m in messages(caplog)[-3:]] == [
        "Failed to create webhook", "Failed to delete webhook", "Failed to list webhooks"]


# --- data loading -----------------------------------------------------------------------------------


def test_loading_through_the_data_source_manager(facade):
    framework = facade
    from korvane_ai.modules.feed_hub import DataSourceManager

    with pytest.raises(ValueError, match="^DataSourceManager is not initialized$"):
        framework.load_csv_data("/nonexistent.csv")
    framework.feed_hub = DataSourceManager({})
    frame = framework.load_csv_data(str(SAMPLE))
    assert len(frame) == 2000 and {"open", "high", "low", "close", "volume"} <= set(frame.columns)
    assert framework.load_data("CSV", file_path=str(SAMPLE)).equals(frame)
    assert len(framework.load_csv_data(str(SAMPLE), nrows=5)) == 5  # reader options reach the reader
    assert framework.load_variable_data(frame.iloc[:3], ignored=1).shape[0] == 3
    with pytest.raises(ValueError, match="^Unsupported data source: nowhere$"):
        framework.load_data("NoWhere")
    with pytest.raises(TypeError, match="source"):
        framework.load_data(None)


def test_yfinance_requests_carry_every_named_argument(framework):
    seen = []
    framework.feed_hub = SimpleNamespace(load_data=lambda source, **kw: seen.append((source, kw)) or "frame")
    assert framework.load_yfinance_data("AAPL") == "frame"
    assert seen == [("yfinance", {"symbols": "AAPL", "start_date": None, "end_date": None, "interval": "1d",
                                  "period": None})]
    for bad in ({"interval": None}, {"start_date": 20240101}):
        with pytest.raises(TypeError, match=next(iter(bad))):
            framework.load_yfinance_data("AAPL", **bad)
    with pytest.raises(TypeError):
        framework.load_csv_data("x.csv", source="csv")
    assert len(seen) == 1


def test_backtest_run_loads_bars_through_the_data_sources(stored_trees):
    fw, model_id = stored_trees
    asked = []

    def load_data(source, **kw):
        asked.append((source, kw["symbols"], kw["start_date"], kw["end_date"]))
        return BARS

    fw.feed_hub = SimpleNamespace(load_data=load_data)
    run = fw.run_backtest(model_id, "ETHUSDT", "2024-01-01", "2024-01-04", commission=0.0)
    assert asked == [("yfinance", "ETHUSDT", "2024-01-01", "2024-01-04")]
    assert 12000 < run["final_capital"] < 12100
