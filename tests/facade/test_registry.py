"""Model registry: enabling, disabling and the renormalised ensemble weights."""
import logging

import pytest

KEYS = ["sb3", "xgboost", "ensemble", "exposure_guard", "chart_signals"]


def test_registry_entries(framework):
    assert list(framework.model_configs) == KEYS
    assert framework.model_configs["xgboost"] == {
        "class": "XGBoostModule", "enabled": True, "priority": 2,
        "description": "XGBoost gradient boosting model", "weight": 0.3, "min_confidence": 0.7}
    assert [framework.model_configs[k]["priority"] for k in KEYS] == [1, 2, 3, 4, 5]


def test_enable_disable_renormalises(framework, fakes, caplog_info):
    fakes.enable_all(framework)
    assert framework.get_enabled_models() == KEYS
    assert list(framework.model_weights.values()) == [0.4, 0.3, 0.2, 0.05, 0.05]

    assert framework.disable_model("xgboost") is True
    assert caplog_info.records[-1].getMessage() == "Model xgboost disabled"
    assert framework.model_states["xgboost"] == "disabled"
    assert framework.model_configs["xgboost"]["enabled"] is False
    # Compensated summation: 0.4 + 0.2 + 0.05 + 0.05 is exactly 0.7.
    assert framework.model_weights == {"sb3": 0.5714285714285714, "xgboost": 0.3, "ensemble": 0.2857142857142857,
                                       "exposure_guard": 0.07142857142857142,
                                       "chart_signals": 0.07142857142857142}
    assert framework.enable_model("xgboost") is True
    assert list(framework.model_weights.values()) == [0.4, 0.3, 0.2, 0.05, 0.05]

    for key in KEYS:
        framework.disable_model(key)
    assert list(framework.model_weights.values()) == [0.4, 0.5, 0.6666666666666666, 0.5, 1.0]
    assert framework.get_enabled_models() == []


def test_enable_again_relogs_and_member_stays_without_instance(framework, caplog_info):
    assert framework.enable_model("sb3") and framework.enable_model("sb3")
    assert [r.getMessage() for r in caplog_info.records[-2:]] == ["Model sb3 enabled"] * 2
    assert framework.model_weights["sb3"] == 1.0
    assert framework.models["sb3"] is None


def test_unknown_name(framework, caplog_info):
    before = (dict(framework.model_states), dict(framework.model_weights))
    assert framework.enable_model("lstm") is False
    assert framework.disable_model("lstm") is False
    record = caplog_info.records[-1]
    assert (record.levelno, record.getMessage()) == (logging.WARNING, "Unknown model: lstm")
    assert (framework.model_states, framework.model_weights) == before


def test_enabled_name_without_registry_entry(framework):
    # A stored model loaded under its own type is enabled without a registry entry.
    framework.model_states["PPO"] = "enabled"
    assert framework.enable_model("sb3") is True
    assert framework.get_enabled_models() == ["sb3", "PPO"]
    assert framework.model_weights["sb3"] == 1.0 and "PPO" not in framework.model_weights


class Text(str):
    pass


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (Text("sb3"), "Text"), (1, "int"), (b"sb3", "bytes")])
def test_model_name_type(framework, caplog_info, bad, got):
    for op in (framework.enable_model, framework.disable_model):
        with pytest.raises(TypeError) as exc:
            op(bad)
        assert str(exc.value) == f"Argument 'model_name' has incorrect type (expected str, got {got})"
    assert not [r for r in caplog_info.records if r.getMessage().startswith("Model ")]
    assert framework.lock.acquire(blocking=False)
