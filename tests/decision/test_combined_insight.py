import math
from collections import OrderedDict

import pytest

from korvane_ai.modules.combined_insight import IntegratedAnalysis
from korvane_ai.modules.monitoring import MonitoringModule


@pytest.mark.parametrize("report", [{}, None, {"other": 1}])
def test_empty_reports(report):
    a = IntegratedAnalysis(report)
    assert a.report == {} if not report else a.report is report
    assert a.per_action_stats() == {}
    assert a.reward_distribution() == {"mean": 0.0, "std": 0.0, "min": 0.0, "max": 0.0}
    assert a.top_losses() == [] and a.top_gains() == []
    assert a.pseudo_confusion() == {"buy_pos": 0, "buy_neg": 0, "sell_pos": 0, "sell_neg": 0}
    assert a.step_mean("price") == 0.0


def test_actions_and_confusion():
    steps = [{"action": 0, "reward": 0.0}, {"action": 0, "reward": -0.5}, {"action": 1, "reward": 2.0},
             {"reward": 1.0}, {"action": 0.7}, {"action": 1, "reward": 0}, {"action": 0, "reward": math.nan}]
    a = IntegratedAnalysis({"trading_steps": steps})
    stats = a.per_action_stats()
    assert list(stats) == ["0", "1", "-1"]
    assert stats["0"] != stats["0"]  # NaN reward in the buy group
    a.steps = steps[:5]
    assert a.per_action_stats() == {"0": pytest.approx(-0.5 / 3), "1": 2.0, "-1": 1.0}
    a.steps = steps
    assert a.pseudo_confusion() == {"buy_pos": 2, "buy_neg": 2, "sell_pos": 2, "sell_neg": 0}


def test_distribution_is_32_bit():
    assert IntegratedAnalysis({"trading_steps": [{"reward": 1.0}, {"reward": 3.0}]}).reward_distribution() == {
        "mean": 2.0, "std": 1.0, "min": 1.0, "max": 3.0}
    d = IntegratedAnalysis({"trading_steps": [{"reward": 0.1}]}).reward_distribution()
    assert d == {"mean": 0.10000000149011612, "std": 0.0, "min": 0.10000000149011612, "max": 0.10000000149011612}


def test_top_n_stable_and_slicing():
    A, B, C = {"reward": 1.0}, {"reward": 2.0}, {"reward": 2}
    a = IntegratedAnalysis({"trading_steps": [A, B, C]})
    assert a.top_gains(2) == [B, C] and a.top_gains(2)[0] is B
    assert a.top_losses(2) == [A, B] and a.top_losses(5) == [A, B, C] and a.top_losses(-1) == [A, B]
    assert a.top_gains(0) == []
    a.steps = [A, {"reward": "x"}]
    with pytest.raises(TypeError):
        a.top_losses()


def test_step_mean():
    a = IntegratedAnalysis({"trading_steps": [{"price": 2.0}, {"other": 9}, {"price": 4}]})
    assert a.step_mean("price") == 3.0 and a.step_mean(key="missing") == 0.0


@pytest.mark.parametrize("call", [
    lambda: IntegratedAnalysis(OrderedDict()), lambda: IntegratedAnalysis([]), lambda: IntegratedAnalysis(),
    lambda: IntegratedAnalysis({}).top_losses(True), lambda: IntegratedAnalysis({}).top_gains(2.0),
    lambda: IntegratedAnalysis({}).step_mean(1), lambda: IntegratedAnalysis({"trading_steps": None}).per_action_stats(),
    lambda: IntegratedAnalysis({"trading_steps": [{"reward": "abc"}]}).reward_distribution(),
])
def test_type_errors(call):
    with pytest.raises((TypeError, ValueError)):
        call()


def test_monitoring_export_feeds_the_analysis():
    mon = MonitoringModule()
    sid = mon.start_session(session_type="backtest", metadata={"builder": "arena_builder"})
    mon.log_step({"action": 0, "reward": 1.5}, price=10.0)
    mon.log_step(action=1, reward=-0.5, price=12.0)
    mon.track_backtest_results({"pnl": 1.0, "trades": []}, {"sharpe_ratio": 0.0})
    report = mon.export()
    assert report["session"]["session_id"] == sid and report["session"]["session_type"] == "backtest"
    assert report["session"]["metadata"] == {"builder": "arena_builder"}
    assert report["backtest_results"][0]["simulation"] == {"pnl": 1.0, "trades": []}
    a = IntegratedAnalysis(report)
    assert a.per_action_stats() == {"0": 1.5, "1": -0.5} and a.step_mean("price") == 11.0
    mon.start_session("training")
    assert mon.export()["trading_steps"] == []
    with pytest.raises(TypeError):
        mon.start_session(None)
