"""Report text and file, saved state (atomic save, all-or-nothing load)."""
import datetime as dt
import json
import logging
import math
import os

import pytest

from korvane_ai.utils.results_tracker import PerformanceMetrics, PerformanceMonitor

LOGGER = "korvane_ai.utils.results_tracker"


def test_report_without_trades(tmp_path):
    m = PerformanceMonitor(-500)
    target = tmp_path / "report.txt"
    target.write_text("old content that is longer than nothing")
    text = m.generate_report(str(target))
    lines = text.split("\n")
    assert text.startswith("\nKorvane-AI Performance Report\nGenerated: ") and text.endswith("(<50%)\n")
    assert len(lines) == 40 and lines[-1] == ""  # 39 lines, each ending in a line feed
    assert lines[5:9] == ["Initial Balance: $-500.00", "Current Balance: $-500.00", "Total Return: 0.00%",
                          "Annualized Return: 0.00%"]
    assert "Maximum Drawdown Duration: 0 days" in lines and "Average Win: $0.00" in lines
    assert lines[36:39] == ["Sharpe Ratio: NEEDS IMPROVEMENT (<0.5)", "Risk Management: GOOD (Max DD < 20%)",
                            "Win Rate: NEEDS IMPROVEMENT (<50%)"]
    assert target.read_text() == text and m.metrics_history == []
    assert m.generate_report("").startswith("\nKorvane") and os.listdir(tmp_path) == ["report.txt"]
    with pytest.raises(TypeError):
        m.generate_report(tmp_path)


@pytest.mark.parametrize("fields, verdicts", [
    (dict(sharpe_ratio=1.0, max_drawdown=-0.2, win_rate=0.5),
     ["Sharpe Ratio: GOOD (0.5-1.0)", "Risk Management: NEEDS IMPROVEMENT (Max DD > 20%)",
      "Win Rate: NEEDS IMPROVEMENT (<50%)"]),
    (dict(sharpe_ratio=math.inf, max_drawdown=-0.19, win_rate=0.51),
     ["Sharpe Ratio: EXCELLENT (>1.0)", "Risk Management: GOOD (Max DD < 20%)", "Win Rate: GOOD (>50%)"]),
    (dict(sharpe_ratio=0.5, max_drawdown=math.nan, win_rate=math.nan),
     ["Sharpe Ratio: NEEDS IMPROVEMENT (<0.5)", "Risk Management: NEEDS IMPROVEMENT (Max DD > 20%)",
      "Win Rate: NEEDS IMPROVEMENT (<50%)"]),
])
def test_report_verdicts_and_formats(fields, verdicts):
    class Fixed(PerformanceMonitor):
        def calculate_metrics(self):
            return PerformanceMetrics(profit_factor=math.inf, avg_win=2.675, total_return=0.1234,
                                      best_trade=1234567.5, **fields)

    lines = Fixed(1234567.891).generate_report().split("\n")
    assert lines[36:39] == verdicts
    assert {"Profit Factor: inf", "Average Win: $2.67", "Total Return: 12.34%", "Best Trade: $1234567.50",
            "Initial Balance: $1,234,567.89"} <= set(lines)


def test_report_counts_as_a_metrics_computation():
    m = PerformanceMonitor()
    m.update_balance(10100)
    m.add_trade({"pnl": 100})
    first, second = m.generate_report(), m.generate_report()
    assert len(m.metrics_history) == 2
    assert [l for l in first.split("\n") if not l.startswith("Generated")] == \
        [l for l in second.split("\n") if not l.startswith("Generated")]


def filled_monitor():
    m = PerformanceMonitor()
    m.update_balance(10100)
    m.update_balance(10400.5, dt.datetime(2024, 3, 1, 14, 5, 9, 123456))
    m.add_trade({"pnl": 300.5, "symbol": "café", "tags": ["a", 1], "ok": True, "none": None,
                 "timestamp": dt.datetime(2024, 3, 1),
                 "closed": dt.datetime(2024, 3, 1, 15, tzinfo=dt.timezone(dt.timedelta(hours=1)))})
    m.add_trade({"pnl": 0, "fee": -0.00001, "size": 10**20})
    m.add_trade({"pnl": 1e16})
    m.calculate_metrics()
    return m


def test_save_writes_the_documented_form(tmp_path, caplog):
    path = tmp_path / "state.json"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        PerformanceMonitor().save_data(str(path))
    assert path.read_text() == ('{\n  "initial_balance": 10000.0,\n  "current_balance": 10000.0,\n'
                                '  "equity_curve": [],\n  "trades": [],\n  "daily_returns": [],\n'
                                '  "metrics_history": []\n}')
    assert caplog.messages[-1] == f"Performance data saved to {path}"
    m = filled_monitor()
    m.save_data(str(path))
    text = path.read_text()
    assert text.isascii() and '"caf\\u00e9"' in text and '"profit_factor": Infinity' in text
    assert '"2024-03-01 14:05:09.123456"' in text and '"2024-03-01 15:00:00+01:00"' in text and '"timestamp": "2024-03-01 00:00:00"' in text
    assert "1e+16" in text and "-1e-05" in text and "100000000000000000000" in text


def test_round_trip(tmp_path):
    path = str(tmp_path / "state.json")
    m = filled_monitor()
    m.save_data(path)
    back = PerformanceMonitor(1)
    back.trades = [{"pnl": i} for i in range(10)]
    back.load_data(file_path=path)
    assert back.initial_balance == 10000.0 and back.current_balance == 10400.5
    assert back.daily_returns == m.daily_returns and len(back.trades) == 3
    assert back.trades[0]["symbol"] == "café" and back.trades[0]["timestamp"] == "2024-03-01 00:00:00"
    assert back.trades[1] == m.trades[1] and type(back.trades[1]["size"]) is int
    assert back.equity_curve[0]["timestamp"] == str(m.equity_curve[0]["timestamp"])
    assert back.metrics_history[0]["metrics"]["profit_factor"] == math.inf
    assert back.calculate_metrics().total_trades == 3  # restored text times are read back


def test_failed_save_keeps_the_previous_file(tmp_path):
    path = tmp_path / "state.json"
    PerformanceMonitor(5.0).save_data(str(path))
    before = path.read_text()
    m = PerformanceMonitor()
    m.add_trade({"pnl": 1, "loop": []})
    m.trades[0]["loop"].append(m.trades[0])  # no JSON form: the save fails while writing
    with pytest.raises(ValueError):
        m.save_data(str(path))
    assert path.read_text() == before and os.listdir(tmp_path) == ["state.json"]
    with pytest.raises(FileNotFoundError):
        PerformanceMonitor().save_data(str(tmp_path / "missing" / "state.json"))
    with pytest.raises(TypeError):
        PerformanceMonitor().save_data(path)


@pytest.mark.parametrize("content, error", [
    ('{"initial_balance": 1.0', json.JSONDecodeError),
    ("[1, 2]", TypeError),
    ('{"initial_balance": 1.0, "current_balance": 2.0, "equity_curve": [], "trades": [], "daily_returns": []}',
     KeyError),
    ('{"initial_balance": "1", "current_balance": 2.0, "equity_curve": [], "trades": [], "daily_returns": [],'
     ' "metrics_history": []}', TypeError),
    ('{"initial_balance": 1, "current_balance": 2.0, "equity_curve": [], "trades": [3], "daily_returns": [],'
     ' "metrics_history": []}', TypeError),
])
def test_invalid_state_changes_nothing(tmp_path, content, error):
    path = tmp_path / "state.json"
    path.write_text(content)
    m = filled_monitor()
    before = (m.initial_balance, m.current_balance, list(m.equity_curve), list(m.trades), list(m.daily_returns),
              list(m.metrics_history))
    with pytest.raises(error):
        m.load_data(str(path))
    assert (m.initial_balance, m.current_balance, m.equity_curve, m.trades, m.daily_returns,
            m.metrics_history) == before
    with pytest.raises(FileNotFoundError):
        m.load_data(str(tmp_path / "nope.json"))
