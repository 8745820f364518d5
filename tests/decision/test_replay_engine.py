import json
import logging
import math
import statistics
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from korvane_ai.modules.replay_engine import BacktestConfig, BacktestEngine

KEYS = ["total_return", "sharpe_ratio", "max_drawdown", "win_rate", "total_trades", "final_capital", "trades"]
NAN = float("nan")


@pytest.fixture
def bars():
    close = [100.0, 102.0, 104.0, 103.0, 101.0, 99.0, 100.0]
    return pd.DataFrame({"close": close}, index=pd.date_range("2024-01-01", periods=len(close)))


def test_hand_computed_long_then_short(bars):
    """Long at bar 0, flip to short at bar 2, flat at bar 5; costs on every fill."""
    c, s, cap = 0.001, 0.0005, 10000.0
    e = BacktestEngine()
    r = e.run_backtest(bars, np.array([1, NAN, -1, NAN, NAN, 0, NAN]), cap, c, s)

    # by hand: all-in sizing, commission on notional, slippage against the trader
    fill1 = 100 * (1 + s)
    q1 = cap / (fill1 * (1 + c))
    fee1 = q1 * fill1 * c
    exit1 = 104 * (1 - s)
    cash = q1 * exit1 * (1 - c)
    pnl1 = q1 * (exit1 - fill1) - fee1 - q1 * exit1 * c
    fill2 = 104 * (1 - s)  # short sells lower
    q2 = cash / (fill2 * (1 + c))
    fee2 = q2 * fill2 * c
    cash_short = cash + q2 * fill2 - fee2
    exit2 = 99 * (1 + s)  # cover buys higher
    fee3 = q2 * exit2 * c
    final = cash_short - q2 * exit2 - fee3
    pnl2 = q2 * (fill2 - exit2) - fee2 - fee3
    equity = [q1 * 100, q1 * 102, cash_short - q2 * 104, cash_short - q2 * 103, cash_short - q2 * 101, final, final]

    assert list(r) == KEYS and r is e.get_results()
    assert e.equity_curve == pytest.approx(equity, rel=1e-12)
    assert r["final_capital"] == pytest.approx(final, rel=1e-12)
    assert r["total_return"] == pytest.approx(final / cap - 1, rel=1e-9)
    assert r["total_trades"] == 2 and r["win_rate"] == 1.0
    t1, t2 = r["trades"]
    assert (t1["side"], t1["entry_index"], t1["exit_index"], t1["exit_reason"]) == ("long", 0, 2, "signal")
    assert (t2["side"], t2["entry_index"], t2["exit_index"]) == ("short", 2, 5)
    assert t1["entry_time"] == pd.Timestamp("2024-01-01") and t2["exit_time"] == pd.Timestamp("2024-01-06")
    assert t1["pnl"] == pytest.approx(pnl1, rel=1e-9) and t2["pnl"] == pytest.approx(pnl2, rel=1e-9)
    assert t1["entry_price"] == pytest.approx(fill1) and t2["exit_price"] == pytest.approx(exit2)
    curve = [cap] + equity
    rets = [b / a - 1 for a, b in zip(curve, curve[1:])]
    assert r["sharpe_ratio"] == pytest.approx(statistics.mean(rets) / statistics.stdev(rets) * math.sqrt(252), rel=1e-9)
    peak, mdd = curve[0], 0.0
    for v in curve:
        peak = max(peak, v)
        mdd = max(mdd, (peak - v) / peak)
    assert r["max_drawdown"] == pytest.approx(mdd, rel=1e-9)


def test_losing_trade_and_position_open_at_end(bars):
    r = BacktestEngine().run_backtest(bars, [NAN, NAN, 1, NAN, NAN, NAN, NAN], 1000, 0.0, 0.0)
    (t,) = r["trades"]
    assert t["exit_index"] == 6 and t["exit_reason"] == "end_of_data"
    assert t["pnl"] == pytest.approx(1000 / 104 * (100 - 104)) and r["win_rate"] == 0.0
    assert r["final_capital"] == pytest.approx(1000 * 100 / 104)


def test_flat_strategy_keeps_capital_and_results_lifecycle(bars):
    e = BacktestEngine()
    assert e.get_results() == {}
    r1 = e.run_backtest(bars, lambda w: "HOLD", 5000)
    assert r1["final_capital"] == 5000.0 and isinstance(r1["final_capital"], float)
    assert (r1["total_return"], r1["sharpe_ratio"], r1["max_drawdown"], r1["total_trades"]) == (0.0, 0.0, 0.0, 0)
    r2 = e.run_backtest(bars, np.zeros(len(bars)))
    assert e.get_results() is r2 and r2["trades"] is not r1["trades"] and r2["final_capital"] == 10000.0
    r2["note"] = "mine"
    assert e.get_results()["note"] == "mine"
    e.results = ["not", "a", "map"]
    with pytest.raises(TypeError):
        e.get_results()


def test_costs_change_the_answer(bars):
    sig = np.array([1, NAN, 0, NAN, NAN, NAN, NAN])
    free = BacktestEngine().run_backtest(bars, sig, commission=0, slippage=0)["final_capital"]
    paid = BacktestEngine().run_backtest(bars, sig, commission=0.01, slippage=0.001)["final_capital"]
    assert free == pytest.approx(10400.0) and paid < free


class Signals:
    def generate_signals(self, data):
        return (data["close"] > data["close"].shift(1)).astype(float).to_numpy()


class Agent:
    window = 3

    def __init__(self):
        self.shapes = []

    def predict_action(self, obs):
        self.shapes.append((obs.shape, obs.dtype))
        return (1, 0.7) if obs.shape[0] == 2 else (0, 0.5)


@pytest.mark.parametrize("strategy,expected_entry", [
    (Signals(), 1),
    (pd.Series([0, 1, NAN, NAN, NAN, NAN, NAN]), 1),
    (lambda w: "BUY" if len(w) == 2 else None, 1),
    (lambda w: ("buy", 0.9) if len(w) == 2 else ("hold", 0.1), 1),
])
def test_strategy_forms(bars, strategy, expected_entry):
    r = BacktestEngine().run_backtest(bars, strategy, commission=0, slippage=0)
    assert r["trades"][0]["entry_index"] == expected_entry


def test_agent_strategy_gets_float32_windows(bars):
    bars = bars.assign(volume=1.0)
    agent = Agent()
    r = BacktestEngine().run_backtest(bars, agent)
    assert [s for s, _ in agent.shapes] == [(1, 2), (2, 2)] + [(3, 2)] * 5
    assert agent.shapes[0][1] == np.float32 and r["trades"][0]["entry_index"] == 1


def test_enum_actions_by_name(bars):
    ActionType = pytest.importorskip("korvane_ai.data_structures").ActionType
    acts = [ActionType.SELL, ActionType.HOLD, ActionType.CLOSE] + [ActionType.HOLD] * 4
    it = iter(acts)
    r = BacktestEngine().run_backtest(bars, lambda w: next(it), commission=0, slippage=0)
    assert [(t["side"], t["entry_index"], t["exit_index"]) for t in r["trades"]] == [("short", 0, 2)]


def test_array_data_forms():
    closes = np.array([10.0, 11.0, 12.0])
    sig = [1, NAN, 0]
    a = BacktestEngine().run_backtest(closes, sig, commission=0, slippage=0)
    b = BacktestEngine().run_backtest(np.column_stack([closes] * 5), sig, commission=0, slippage=0)
    assert a["final_capital"] == b["final_capital"] == pytest.approx(12000.0)
    assert a["trades"][0]["entry_time"] == 0


@pytest.mark.parametrize("data,strategy,exc", [
    (None, [1], ValueError),
    ("bars", [1, 0], ValueError),                    # length mismatch
    ("bars", lambda w: 7, ValueError),               # unknown action
    ("bars", lambda w: "JUMP", ValueError),
    ("bars", object(), TypeError),
    (pd.DataFrame({"open": [1.0]}), [1], ValueError),  # no close column
])
def test_run_failures_are_logged_and_raised(bars, caplog, data, strategy, exc):
    caplog.set_level(logging.INFO, "korvane_ai.modules.replay_engine")
    with pytest.raises(exc):
        BacktestEngine().run_backtest(bars if isinstance(data, str) else data, strategy)
    assert caplog.messages[0] == "Starting backtest..." and caplog.messages[-1].startswith("Backtest failed: ")


def test_argument_checks_come_first(caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError):
        BacktestEngine().run_backtest(pd.DataFrame({"close": [1.0]}), [1], "lots")
    with pytest.raises(TypeError, match="strategy"):
        BacktestEngine().run_backtest(pd.DataFrame({"close": [1.0]}))
    with pytest.raises(TypeError):
        BacktestEngine(OrderedDict())
    with pytest.raises(TypeError):
        BacktestEngine().save_results(Path("x.json"))
    assert caplog.messages == []


def test_config_holding():
    settings = {"db_host": "h"}
    assert BacktestEngine(settings).config is settings
    for e in (BacktestEngine(), BacktestEngine(None), BacktestEngine({})):
        assert e.config == {}


def test_save_results_writes_json(bars, tmp_path, caplog):
    caplog.set_level(logging.INFO, "korvane_ai.modules.replay_engine")
    e = BacktestEngine()
    e.run_backtest(bars, [1, NAN, NAN, 0, NAN, NAN, NAN])
    path = tmp_path / "run.json"
    assert e.save_results(str(path)) is True
    saved = json.loads(path.read_text())
    assert list(saved) == KEYS and saved["final_capital"] == pytest.approx(e.results["final_capital"])
    assert saved["trades"][0]["entry_time"].startswith("2024-01-01")
    assert f"Saving backtest results to {path}" in caplog.messages
    assert e.save_results(str(tmp_path / "missing" / "run.json")) is False
    assert caplog.messages[-1].startswith("Failed to save results: ")
    assert not (tmp_path / "missing").exists()


def test_config_runs_by_identifier(bars, monkeypatch):
    monkeypatch.delenv("KORVANE_AI_ENABLE_DB", raising=False)
    e = BacktestEngine()
    e.register_strategy("m1", lambda w: "BUY")
    e.register_data("AAPL", bars)
    res = e.run_backtest(BacktestConfig("m1", "AAPL", "2024-01-03", "2024-01-05", 1000.0, 0.0, 0.0))
    assert list(res.__dict__) == ["backtest_id"] + KEYS
    assert res.final_capital == pytest.approx(1000 * 101 / 104)  # bought at the 3rd, closed at the 5th
    (rec,) = e.list_backtests("m1", "completed")
    assert rec.status == "completed" and rec.results["final_capital"] == res.final_capital
    assert e.get_backtest_results(res.backtest_id) is rec and e.get_backtest_results("nope") is None
    with pytest.raises(ValueError, match="No strategy"):
        e.run_backtest(BacktestConfig("m2", "AAPL", "2024-01-01", "2024-01-02"))
    with pytest.raises(ValueError, match="No market data"):
        e.run_backtest(BacktestConfig("m1", "MSFT", "2024-01-01", "2024-01-02"))
    assert [r.status for r in e.list_backtests("m1")] == ["completed", "failed"]
    assert e.list_backtests(status="failed")[0].error.startswith("No market data")


def test_config_runs_in_postgres(bars, pg_env, pg_conn):
    model = "m'; DROP TABLE trading.backtest_runs; --"
    e = BacktestEngine()
    e.register_strategy(model, lambda w: "BUY")
    e.data_loader = lambda sym, start, end: bars
    e.run_backtest(BacktestConfig(model, "AAPL", "2024-01-01", "2024-01-07"))
    with pg_conn.cursor() as cur:
        cur.execute("SELECT model_id, status, results->>'total_trades' FROM trading.backtest_runs WHERE model_id = %s",
                    (model,))
        assert cur.fetchall() == [(model, "completed", "1")]
    other = BacktestEngine()  # a fresh engine reads the stored runs
    (rec,) = other.list_backtests(model, "completed")
    assert other.get_backtest_results(rec.backtest_id).results["total_trades"] == 1
    assert other.list_backtests(model, "failed") == []


def test_partial_sizing_and_unpriced_bars():
    """Half the equity committed; a bar without a price neither trades nor moves the mark."""
    close = np.array([100.0, NAN, 110.0, 120.0])
    e = BacktestEngine({"position_size": 0.5})
    r = e.run_backtest(close, [1, 0, NAN, 0], 1000.0, 0.0, 0.0)
    assert e.equity_curve.tolist() == pytest.approx([1000.0, 1000.0, 1050.0, 1100.0])
    assert r["trades"][0]["quantity"] == pytest.approx(5.0) and r["trades"][0]["exit_index"] == 3
    with pytest.raises(ValueError):
        BacktestEngine({"position_size": 1.5}).run_backtest(close, [1, 0, 0, 0])


def _reference_run(close, target, cap, comm, slip):
    """The bar rules one bar at a time in plain Python: marks and (entry, exit, side, pnl) per trade."""
    cash, qty, entry, curve, trades, mark, last = cap, 0.0, None, [], [], cap, None

    def close_position(price, t):
        nonlocal cash, qty
        side = 1 if qty > 0 else -1
        fill = price * (1 - side * slip)
        fee = abs(qty) * fill * comm
        cash += qty * fill - fee
        e_t, e_fill, e_fee = entry
        trades.append((e_t, t, side, side * abs(qty) * (fill - e_fill) - (e_fee + fee)))
        qty = 0.0

    for t, (price, want) in enumerate(zip(close, target)):
        if 0 < price < math.inf:
            side = (want > 0) - (want < 0)
            if want == want and side != (qty > 0) - (qty < 0):
                if qty:
                    close_position(price, t)
                if side and cash > 0:
                    fill = price * (1 + side * slip)
                    units = cash / (fill * (1 + comm))
                    fee = units * fill * comm
                    qty = side * units
                    cash -= qty * fill + fee
                    entry = (t, fill, fee)
            mark, last = cash + qty * price, t
        curve.append(mark)
    if qty:
        close_position(close[last], last)
        curve[last:] = [cash] * (len(curve) - last)
    return curve, trades


@pytest.mark.parametrize("index,label", [
    (None, lambda i: i),
    (pd.RangeIndex(5, 5 + 3 * 2000, 3), lambda i: 5 + 3 * i),
    (pd.date_range("2020-01-01", periods=2000, freq="h"), lambda i: pd.Timestamp("2020-01-01") + pd.Timedelta(hours=i)),
])
def test_long_run_matches_bar_rules(index, label):
    """Long runs of kept targets with unusable prices, NaN targets, flips and shorts in between."""
    rng = np.random.default_rng(5)
    n = 2000
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    close[rng.choice(n, 40, replace=False)] = rng.choice([NAN, 0.0, -3.0, np.inf, -np.inf], 40)
    target = np.repeat(rng.choice([1.0, -1.0, 0.0, 2.0, -0.5], n // 25), 25)
    target[rng.choice(n, 300, replace=False)] = NAN
    target[rng.choice(n, 30, replace=False)] = rng.choice([1.0, -1.0, 0.0], 30)
    frame = pd.DataFrame({"close": close}, index=index)
    e = BacktestEngine()
    r = e.run_backtest(frame, target, 10000.0, 0.001, 0.0002)

    curve, trades = _reference_run(close.tolist(), target.tolist(), 10000.0, 0.001, 0.0002)
    assert e.equity_curve.tolist() == pytest.approx(curve, rel=1e-12)
    assert r["total_trades"] == len(trades) > 50
    got = [(t["entry_index"], t["exit_index"], 1 if t["side"] == "long" else -1) for t in r["trades"]]
    assert got == [tr[:3] for tr in trades]
    assert [t["pnl"] for t in r["trades"]] == pytest.approx([tr[3] for tr in trades], rel=1e-9, abs=1e-9)
    assert all(t["entry_time"] == label(t["entry_index"]) and t["exit_time"] == label(t["exit_index"])
               for t in r["trades"])
    full = [10000.0] + curve
    rets = [b / a - 1 for a, b in zip(full, full[1:])]
    assert r["sharpe_ratio"] == pytest.approx(statistics.mean(rets) / statistics.stdev(rets) * math.sqrt(252), rel=1e-9)
    assert r["final_capital"] == pytest.approx(curve[-1], rel=1e-12)


def test_repeated_close_label_is_refused(bars):
    """Two 'close' columns were read as one series of twice the bars."""
    df = bars.copy()
    df.insert(1, "close", df["close"] * 2, allow_duplicates=True)
    e = BacktestEngine()
    with pytest.raises(ValueError, match="more than one column"):
        e.run_backtest(df, lambda w: "BUY")
    assert e.equity_curve.size == 0
    with pytest.raises(ValueError, match="one column of values"):  # a two-column signal frame is not 2n signals
        e.run_backtest(bars, type("S", (), {"generate_signals": lambda self, d: pd.concat([d, d], axis=1)})())


def test_explicit_none_strategy_is_named(bars):
    with pytest.raises(TypeError, match=r"needs a strategy \(got None\)") as info:
        BacktestEngine().run_backtest(bars, None)
    assert "missing" not in str(info.value)


def test_save_results_uses_a_fresh_temporary_file(bars, tmp_path):
    """A link planted at a predictable temporary name is neither followed nor left behind."""
    e = BacktestEngine()
    e.run_backtest(bars, [1, NAN, NAN, 0, NAN, NAN, NAN])
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    target = tmp_path / "run.json"
    for planted in ("run.json.tmp", ".run.json.tmp"):
        (tmp_path / planted).symlink_to(victim)
    target.write_text("old")
    target.chmod(0o640)
    assert e.save_results(str(target)) is True
    assert victim.read_text() == "keep"
    assert json.loads(target.read_text())["total_trades"] == 1
    assert target.stat().st_mode & 0o777 == 0o640  # a replaced file keeps its mode
    assert sorted(p.name for p in tmp_path.iterdir()) == [".run.json.tmp", "run.json", "run.json.tmp", "victim.txt"]
    fresh = tmp_path / "new.json"
    assert e.save_results(str(fresh)) is True and fresh.stat().st_mode & 0o777 == 0o600


def test_store_failure_log_keeps_the_first_line(bars, pg_env, pg_conn, caplog):
    """The server's DETAIL lines quote the failing row: only the first line is logged."""
    e = BacktestEngine()
    e.register_strategy("m", lambda w: "BUY")
    e.register_data("SECRET", bars)
    e.run_backtest(BacktestConfig("m", "SECRET", "2024-01-01", "2024-01-07"))  # creates the table
    with pg_conn.cursor() as cur:
        cur.execute("ALTER TABLE trading.backtest_runs ADD CONSTRAINT no_secret CHECK (status <> 'running')")
    caplog.set_level(logging.ERROR, "korvane_ai.modules.replay_engine")
    e.run_backtest(BacktestConfig("m", "SECRET", "2024-01-01", "2024-01-07"))
    (line,) = [m for m in caplog.messages if m.startswith("Failed to store backtest run: ")]
    assert "no_secret" in line and "\n" not in line and "SECRET" not in line
