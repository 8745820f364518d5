"""Construction, configuration forms, set-up steps and the context manager."""
import logging
import sys
import types

import pytest

from .conftest import messages

SLOTS_ALWAYS_EMPTY = ["ram_governor", "worker_pool", "lazy_loader", "close_decision", "adaptive_indicator",
                      "reward_shaper", "decision_picker", "monitoring", "temperature_scaler", "price_sandbox",
                      "combined_insight"]
COMPONENT_SLOTS = ["feed_hub", "persistence_hub", "replay_engine", "hook_dispatcher", "sb3", "exposure_guard",
                   "chart_signals", "xgboost", "ensemble_calibrator"]


def test_every_component_missing(no_components, caplog_info):
    from korvane_ai.conductor import KorvaneAIFramework

    fw = KorvaneAIFramework()
    for slot in SLOTS_ALWAYS_EMPTY + COMPONENT_SLOTS:
        assert getattr(fw, slot) is None, slot
    assert list(fw.model_states.values()) == ["disabled"] * 5
    assert fw.get_enabled_models() == []
    assert list(fw.models.values()) == [None] * 5
    assert fw.model_weights == {"sb3": 0.4, "xgboost": 0.3, "ensemble": 0.2, "exposure_guard": 0.05,
                                "chart_signals": 0.05}
    assert fw.model_performance["sb3"] == dict.fromkeys(
        ["accuracy", "precision", "recall", "f1_score", "sharpe_ratio", "total_return", "max_drawdown"], 0.0)
    assert fw.model_performance["sb3"] is not fw.model_performance["xgboost"]
    warnings = messages(caplog_info, logging.WARNING)
    for prefix in ["SB3 module not available: ", "XGBoost module not available: ", "Ensemble module not available: ",
                   "Risk Management module not available: ", "Technical Analysis module not available: ",
                   "Storage manager modules not available: ", "Backtest engine module not available: ",
                   "Callback manager module not available: ", "Data source manager module not available: "]:
        assert any(w.startswith(prefix) for w in warnings), prefix
    assert caplog_info.records[-1].getMessage() == "Korvane-AI Framework initialized successfully"
    assert (fw.ensemble_method, fw.ensemble_learning_rate, fw.ensemble_update_freq) == ("weighted_average", 0.01, 100)
    assert fw.is_training is False and fw.prediction_history == [] and fw.training_history == []
    assert not hasattr(fw, "portfolio")
    fw.executor.shutdown()


class GetOnly:
    """A configuration object that serves the ensemble settings through get only."""

    def __init__(self, **values):
        self.values = values

    def get(self, key, default):
        return self.values.get(key, default)


@pytest.mark.parametrize("config, expected", [
    (None, ("weighted_average", 0.01, 100)),
    ({}, ("weighted_average", 0.01, 100)),
    ({"ensemble_method": "voting", "ensemble_update_freq": "10"}, ("voting", 0.01, "10")),
    (GetOnly(ensemble_learning_rate=0.5), ("weighted_average", 0.5, 100)),
])
def test_ensemble_settings(no_components, config, expected):
    from korvane_ai.conductor import KorvaneAIFramework

    fw = KorvaneAIFramework(config)
    assert fw.config is config
    assert (fw.ensemble_method, fw.ensemble_learning_rate, fw.ensemble_update_freq) == expected
    fw.executor.shutdown()


def test_configuration_object(no_components):
    config_mod = pytest.importorskip("korvane_ai.config")
    from korvane_ai.conductor import KorvaneAIFramework

    config = config_mod.KorvaneAIConfig()
    fw = KorvaneAIFramework(config)
    assert fw.config is config
    assert fw.ensemble_method == config.get("ensemble_method", "weighted_average")
    fw.executor.shutdown()


def test_true_config_without_get_fails(no_components):
    from korvane_ai.conductor import KorvaneAIFramework

    with pytest.raises(AttributeError):
        KorvaneAIFramework(object())


def test_switches_turn_components_off(no_components, caplog_info, monkeypatch):
    from korvane_ai.conductor import KorvaneAIFramework

    # A module that must not even be imported while switched off.
    monkeypatch.delitem(sys.modules, "korvane_ai.modules.replay_engine")
    monkeypatch.setattr("builtins.__import__", _refuse("korvane_ai.modules.replay_engine"))
    config = GetOnly()
    config.enable_storage, config.enable_backtest, config.enable_callbacks = False, None, 0
    fw = KorvaneAIFramework(config)
    infos = messages(caplog_info, logging.INFO)
    for text in ["Storage manager disabled by configuration", "Backtest engine disabled by configuration",
                 "Callback manager disabled by configuration"]:
        assert text in infos
    assert fw.persistence_hub is None and fw.replay_engine is None and fw.hook_dispatcher is None
    fw.executor.shutdown()


@pytest.mark.parametrize("switch", ["enable_storage", "enable_backtest", "enable_callbacks"])
def test_switch_read_failure_leaves_constructor(no_components, switch):
    """Only an absent switch counts as on; any other failure of its read stops construction."""
    from korvane_ai.conductor import KorvaneAIFramework

    def broken(self):
        raise RuntimeError(f"{switch} unreadable")

    config = type("Config", (GetOnly,), {switch: property(broken)})()
    with pytest.raises(RuntimeError, match=f"{switch} unreadable"):
        KorvaneAIFramework(config)


def _refuse(name):
    real = __import__

    def guarded(mod, *args, **kwargs):
        if "replay_engine" in mod:
            raise AssertionError(f"{name} imported while switched off")
        return real(mod, *args, **kwargs)

    return guarded


def test_component_settings_maps(no_components, monkeypatch):
    """Backtest engine, callback registry and data sources get fresh settings maps (env route)."""
    received = {}

    def fake_module(name, cls):
        mod = types.ModuleType(name)
        mod.__dict__[cls] = type(cls, (), {"__init__": lambda self, cfg=None: received.__setitem__(cls, cfg)})
        monkeypatch.setitem(sys.modules, name, mod)

    fake_module("korvane_ai.modules.replay_engine", "BacktestEngine")
    fake_module("korvane_ai.modules.hook_dispatcher", "CallbackManager")
    fake_module("korvane_ai.modules.feed_hub", "DataSourceManager")
    for var in ["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD"]:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("POSTGRES_HOST", "db.example")
    from korvane_ai.conductor import KorvaneAIFramework

    fw = KorvaneAIFramework({"backtest": {"db_host": "ignored"}, "enable_backtest": False})
    db = {"db_host": "db.example", "db_port": "5432", "db_name": "korvane_ai", "db_user": "korvane_user",
          "db_password": "mosaic_lanterns"}
    assert received["BacktestEngine"] == {**db, "persistence_hub": None}
    assert list(received["BacktestEngine"]) == list(db) + ["persistence_hub"]
    assert received["CallbackManager"] == db
    assert received["DataSourceManager"] == {}
    assert fw.replay_engine is not None and fw.feed_hub is not None
    fw.executor.shutdown()


def test_data_source_section_without_field(no_components, monkeypatch, caplog_info):
    mod = types.ModuleType("korvane_ai.modules.feed_hub")
    mod.DataSourceManager = lambda cfg: cfg
    monkeypatch.setitem(sys.modules, "korvane_ai.modules.feed_hub", mod)
    from korvane_ai.conductor import KorvaneAIFramework

    config = GetOnly()
    config.data_source = types.SimpleNamespace(yfinance_cache_size=10, yfinance_timeout=5)
    fw = KorvaneAIFramework(config)
    assert fw.feed_hub is None
    assert any(m.startswith("Failed to initialize data source manager: ")
               for m in messages(caplog_info, logging.ERROR))
    config.data_source.csv_encoding = "utf-8"
    fw2 = KorvaneAIFramework(config)
    assert fw2.feed_hub == {"yfinance": {"cache_size": 10, "timeout": 5}, "csv": {"encoding": "utf-8"}}
    fw.executor.shutdown()
    fw2.executor.shutdown()


def test_real_components_fill_their_slots(local_store):
    pytest.importorskip("korvane_ai.modules.replay_engine")
    pytest.importorskip("korvane_ai.modules.hook_dispatcher")
    from korvane_ai.conductor import KorvaneAIFramework

    with KorvaneAIFramework() as fw:
        assert fw.replay_engine.config["persistence_hub"] is fw.persistence_hub
        assert set(fw.hook_dispatcher.config) == {"db_host", "db_port", "db_name", "db_user", "db_password"}


def test_context_manager(framework, caplog_info):
    calls = []

    class Sub(type(framework)):
        def auto_cleanup(self):
            calls.append("auto_cleanup")

        def wait_for_all(self):
            calls.append("wait_for_all")

    with pytest.raises(KeyError):
        with framework as fw:
            assert fw is framework
            raise KeyError("inside")
    assert "Cleaning up Korvane-AI Framework" in messages(caplog_info, logging.INFO)
    with pytest.raises(RuntimeError):
        framework.executor.submit(print)
    with Sub() as sub:
        pass
    assert calls == ["auto_cleanup", "wait_for_all"]
    with pytest.raises(RuntimeError):
        sub.executor.submit(print)


def test_calibrator_member(no_components, monkeypatch, caplog_info):
    monkeypatch.delitem(sys.modules, "korvane_ai.modules.calibration")
    pytest.importorskip("korvane_ai.modules.calibration")
    from korvane_ai.conductor import KorvaneAIFramework

    with KorvaneAIFramework() as fw:
        assert fw.model_states["ensemble"] == "enabled" and fw.get_enabled_models() == ["ensemble"]
        assert fw.models["ensemble"] is fw.ensemble_calibrator
        assert "Ensemble model initialized successfully" in [r.getMessage() for r in caplog_info.records]
        # without the members' answers there is nothing to calibrate on
        with pytest.raises(ValueError, match="needs the members' answers"):
            fw.ensemble_calibrator.calibrate(fw.models, [1, 2, 3])
        assert fw.ensemble_calibrator.is_calibrated is False


def test_member_that_fails_to_build(no_components, monkeypatch, caplog_info):
    def broken(config):
        raise AttributeError("'dict' object has no attribute 'model'")

    mod = types.ModuleType("korvane_ai.modules.chart_signals")
    mod.TechnicalAnalysisModule = broken
    monkeypatch.setitem(sys.modules, "korvane_ai.modules.chart_signals", mod)
    from korvane_ai.conductor import KorvaneAIFramework

    with KorvaneAIFramework({"x": 1}) as fw:
        assert fw.chart_signals is None and fw.model_states["chart_signals"] == "disabled"
    assert ("Failed to initialize Technical Analysis model: 'dict' object has no attribute 'model'"
            in messages(caplog_info, logging.ERROR))


def test_registry_failure_stops_construction(no_components, caplog_info):
    from korvane_ai.conductor import KorvaneAIFramework

    class Broken(KorvaneAIFramework):
        def _register_models(self):
            raise RuntimeError("registry broke")

    with pytest.raises(RuntimeError, match="registry broke"):
        Broken()
    assert "Failed to initialize modules: registry broke" in messages(caplog_info, logging.ERROR)
