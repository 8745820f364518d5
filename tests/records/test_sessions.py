"""Backtest and training session records on the real server."""
import datetime as dt
import uuid

import pytest

from korvane_ai.model.backtest_results_model import BacktestResultsModel
from korvane_ai.model.backtest_trades_model import BacktestTradesModel
from korvane_ai.model.fitting_records import TrainingModel
from korvane_ai.model.replay_records import BacktestModel
from korvane_ai.model.training_metrics_model import TrainingMetricsModel


def new_backtest(ids, **extra):
    s = BacktestModel(model_id=ids["model"], name="bt", status="pending", start_date="2024-01-01",
                      end_date="2024-03-31", **extra)
    assert s.save()
    return s


def test_construction_reads_identifier_texts():
    u = str(uuid.uuid4())
    s = BacktestModel(id=u.upper(), model_id=u, created_by=None)
    assert s.id == uuid.UUID(u) and s.model_id == uuid.UUID(u) and s.created_by is None
    assert s.status is None and repr(s) == f"<BacktestModel(name='None', status='None', model_id='{u}')>"
    with pytest.raises(ValueError):
        TrainingModel(model_id="not-a-uuid")
    with pytest.raises(TypeError):
        BacktestModel("positional")


@pytest.mark.parametrize("cls, start, complete, fail", [
    (BacktestModel, "start_backtest", "complete_backtest", "fail_backtest"),
    (TrainingModel, "start_training", "complete_training", "fail_training"),
])
def test_life_cycle(rec_db, cls, start, complete, fail):
    s = cls(model_id=rec_db["model"], name="run", status="pending")
    assert s.save()
    assert getattr(s, complete)() is True  # never started: no duration
    assert s.status == "completed" and s.end_time is not None and s.duration_seconds is None
    assert getattr(s, start)() and s.status == "running" and s.end_time is None
    s.start_time -= dt.timedelta(seconds=90.7)
    assert getattr(s, fail)("disk full")
    again = cls.find(str(s.id))
    assert (again.status, again.duration_seconds, again.error_message) == ("failed", 90, "disk full")
    assert again.end_time >= again.start_time and again.end_time.tzinfo is None
    # a restart forgets the earlier run's end, duration and failure text
    assert getattr(again, start)()
    fresh = cls.find(str(s.id))
    assert (fresh.status, fresh.end_time, fresh.duration_seconds, fresh.error_message) == ("running", None, None, None)
    with pytest.raises(TypeError):
        getattr(fresh, fail)(42)
    assert fresh.status == "running"
    assert [r.id for r in cls.get_active_sessions()] == [s.id]
    assert cls.get_failed_sessions() == [] and cls.get_completed_sessions() == []
    assert [r.id for r in cls.get_sessions_by_model(rec_db["model"])] == [s.id]
    with pytest.raises(TypeError):
        cls.get_sessions_by_model(uuid.UUID(rec_db["model"]))


def test_configuration_replacements(rec_db):
    s = new_backtest(rec_db, config={"a": 1})
    assert s.update_config({}) and s.update_strategy_config({"fast": 20, "slow": [50, 100]})
    back = BacktestModel.find(str(s.id))
    assert back.config == {} and back.strategy_config == {"fast": 20, "slow": [50, 100]}
    d = back.to_dict()
    assert d["strategy_config"] == {"fast": 20, "slow": [50, 100]} and isinstance(d["id"], str)
    with pytest.raises(TypeError):
        s.update_config(None)
    t = TrainingModel(model_id=rec_db["model"], name="t")
    assert t.save() and t.update_hyperparameters({"lr": 0.01})
    assert TrainingModel.find(str(t.id)).hyperparameters == {"lr": 0.01}


def test_date_range_finder(rec_db):
    inside = new_backtest(rec_db)
    BacktestModel(model_id=rec_db["model"], name="late", start_date="2024-01-01", end_date="2024-04-01").save()
    found = BacktestModel.get_sessions_by_date_range("2024-01-01", "2024-03-31")
    assert [r.id for r in found] == [inside.id] and isinstance(found[0].model_id, uuid.UUID)


def test_trade_figures_and_results(rec_db):
    s = new_backtest(rec_db, initial_balance=20000.0)
    for pnl in (10.0, -5.0, 0.0, None):
        assert BacktestTradesModel(session_id=str(s.id), symbol="ABC", pnl=pnl).save()
    trades = s.get_trades()
    assert len(trades) == 4 and all(isinstance(t["id"], str) for t in trades)
    assert (s.get_total_trades(), s.get_winning_trades(), s.get_losing_trades()) == (4, 1, 1)
    assert (s.get_win_rate(), s.get_total_pnl(), s.get_final_balance()) == (25.0, 5.0, 20005.0)
    assert s.get_return_percentage() == pytest.approx(0.025)
    assert s.get_results() is None and s.get_portfolio_snapshots() == []
    for total in (0.1, 0.2):
        BacktestResultsModel(session_id=str(s.id), total_return=total).save()
    assert s.get_results()["total_return"] == 0.1
    perf = s.get_performance_metrics()
    assert perf["total_trades"] == 4 and perf["final_balance"] == 20005.0
    assert perf["results"]["total_return"] == 0.1
    empty = new_backtest(rec_db)
    assert (empty.get_win_rate(), empty.get_total_pnl(), empty.get_final_balance(),
            empty.get_return_percentage()) == (0.0, 0, 10000.0, 0.0)


def test_training_detail_rows(rec_db):
    t = TrainingModel(model_id=rec_db["model"], name="t")
    assert t.save()
    TrainingMetricsModel(session_id=str(t.id), metric_name="loss", metric_value=0.5, epoch=1).save()
    rows = t.get_training_metrics()
    assert [(r["metric_name"], r["metric_value"]) for r in rows] == [("loss", 0.5)]
    assert t.get_training_data() == [] and t.get_feature_importance() == []


@pytest.mark.parametrize("seconds, text", [
    (None, "N/A"), (0, "N/A"), (45, "45s"), (60, "1m 0s"), (3599, "59m 59s"), (3600, "1h 0m 0s"),
    (3725, "1h 2m 5s"), (25 * 3600 + 61, "25h 1m 1s"), (-5, "59m 55s"),
])
def test_duration_text(seconds, text):
    assert BacktestModel(duration_seconds=seconds).get_duration_formatted() == text
    assert TrainingModel(duration_seconds=seconds).get_duration_formatted() == text


@pytest.mark.parametrize("status, ago, backtest, training", [
    ("completed", 10, 100.0, 100.0), ("failed", 10, 0.0, 0.0), ("pending", 10, 0.0, 0.0),
    ("running", None, 0.0, 0.0), ("running", 900, 50.0, 25.0), ("running", 1710, 95.0, 47.5),
    ("running", 7200, 95.0, 95.0),
])
def test_progress_estimate(status, ago, backtest, training):
    start = None if ago is None else dt.datetime.now() - dt.timedelta(seconds=ago)
    b = BacktestModel(status=status, start_time=start).get_progress_percentage()
    t = TrainingModel(status=status, start_time=start).get_progress_percentage()
    assert b == pytest.approx(backtest, abs=0.1) and t == pytest.approx(training, abs=0.1)
    future = BacktestModel(status="running", start_time=dt.datetime.now() + dt.timedelta(seconds=180))
    assert future.get_progress_percentage() < 0
    assert BacktestModel(status="running").is_running() and not BacktestModel(status="Running").is_running()
