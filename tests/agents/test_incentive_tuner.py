"""Reward shaping against numpy references computed here."""
import logging
import math
import types

import numpy as np
import pytest

from korvane_ai.modules.incentive_tuner import RewardComponents, RewardShaper

LOGGER = "korvane_ai.modules.incentive_tuner"
WEIGHTS = dict(pnl_weight=1.5, close_rule_weight=0.5, risk_penalty_weight=0.25, cost_weight=2.0,
               drawdown_penalty_weight=0.75, volatility_penalty_weight=0.1)


@pytest.fixture
def shaper(cfg):
    for k, v in WEIGHTS.items():
        setattr(cfg.environment, k, v)
    cfg.environment.reward_scale = 2.0
    cfg.trading.commission_rate, cfg.trading.slippage = 0.01, 0.005
    return RewardShaper(cfg)


def reference_normalize(history, reward):
    """The running z-score as numpy sees it: sample deviation of every finite reward so far."""
    if not np.isfinite(reward):
        return 0.0
    history.append(reward)
    mean = np.mean(history)
    std = np.std(history, ddof=1) if len(history) > 1 else 1.0
    return float(np.clip((reward - mean) / std, -3.0, 3.0)) if std > 1e-8 else 0.0


def test_fresh_and_reset_state(shaper):
    fresh = {"reward_mean": 0.0, "reward_std": 1.0, "reward_count": 0, "max_equity": 0.0,
             "current_drawdown": 0.0, "current_volatility": 0.0}
    assert shaper.get_reward_stats() == fresh
    assert list(shaper.get_reward_stats()) == list(fresh)
    for e in (100.0, 90.0, 95.0):
        shaper.update_equity(e)
    shaper.update_position_count(3)
    shaper.compute(1.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    shaper.compute(2.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    shaper.reset()
    assert shaper.get_reward_stats() == fresh
    assert shaper._equity_history == [] and shaper._position_count_history == []
    # reset keeps what came from the configuration
    assert {k: getattr(shaper, k) for k in WEIGHTS} == WEIGHTS
    assert (shaper.commission_rate, shaper.slippage, shaper._volatility_window) == (0.01, 0.005, 20)


def test_normalize_matches_numpy_running_statistics(shaper):
    rng = np.random.default_rng(7)
    rewards = list(rng.normal(0.5, 3.0, 300))
    rewards[10], rewards[50], rewards[90] = math.nan, math.inf, -math.inf
    rewards[20:23] = [1e6, -1e6, 1e-3]
    history = []
    for r in rewards:
        assert shaper.normalize_reward(r) == pytest.approx(reference_normalize(history, r), rel=1e-9, abs=1e-12)
    stats = shaper.get_reward_stats()
    assert stats["reward_count"] == len(history) == 297
    assert stats["reward_mean"] == pytest.approx(np.mean(history), rel=1e-12)
    assert stats["reward_std"] == pytest.approx(np.std(history, ddof=1), rel=1e-9)


@pytest.mark.parametrize("rewards, answers, std", [
    ([0.0, 2.0], [0.0, 0.70710678], 1.41421356),
    ([4.0, 4.0], [0.0, 0.0], 0.0),
    ([4.0, 4.0, 7.0], [0.0, 0.0, (7.0 - 5.0) / np.std([4, 4, 7], ddof=1)], np.std([4, 4, 7], ddof=1)),
    ([0.0] * 20 + [1000.0], [0.0] * 20 + [3.0], None),
    ([0.0] * 20 + [-1000.0], [0.0] * 20 + [-3.0], None),
])
def test_normalize_cases(shaper, rewards, answers, std):
    got = [shaper.normalize_reward(r) for r in rewards]
    assert got == pytest.approx(answers, abs=1e-8)
    if abs(answers[-1]) == 3.0:
        assert got[-1] == answers[-1]  # exactly the clip bound
    if std is not None:
        assert shaper.get_reward_stats()["reward_std"] == pytest.approx(std, abs=1e-8)


def test_compute_weighs_normalises_and_scales(shaper, cfg):
    rng = np.random.default_rng(1)
    comps = rng.normal(0, 1, (40, 6))
    w = np.array([1.5, 0.5, -0.25, -2.0, -0.75, -0.1])
    history = []
    assert shaper.compute(*comps[0]) == 0.0  # the first reward is its own mean
    assert shaper.get_reward_stats()["reward_mean"] == pytest.approx(comps[0] @ w)
    assert shaper.get_reward_stats()["reward_std"] == 1.0
    reference_normalize(history, float(comps[0] @ w))
    cfg.environment.pnl_weight = 100.0  # copied at construction: no effect
    for i, c in enumerate(comps[1:]):
        cfg.environment.reward_scale = 2.0 if i % 2 else -0.5  # read at every call
        expected = reference_normalize(history, float(c @ w)) * cfg.environment.reward_scale
        assert shaper.compute(*(float(x) for x in c)) == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_compute_replaces_invalid_components(shaper, cfg, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    shaper.compute(1.0, 1.0, 0.0, 0.0, 0.0, 0.0)
    shaper.compute(float("nan"), 2.0, 0.0, 0.0, 0.0, float("inf"))
    msgs = [r.getMessage() for r in caplog.records]
    assert "Invalid reward component 0: nan, setting to 0" in msgs
    assert "Invalid reward component 5: inf, setting to 0" in msgs
    assert any(m.startswith("Reward components: pnl=0.0000, close_bonus=2.0000,") and
               "volatility_penalty=0.0000, final_reward=" in m for m in msgs)
    # the second raw reward was 0.5 * 2.0 only
    assert shaper.get_reward_stats()["reward_mean"] == pytest.approx((1.5 + 0.5 + 1.0) / 2)

    caplog.clear()
    shaper.compute("1", 5.0, 0.0, 0.0, 0.0, 0.0)
    assert "Invalid reward components detected, using defaults" in [r.getMessage() for r in caplog.records]
    assert shaper.get_reward_stats()["reward_count"] == 3
    assert shaper.get_reward_stats()["reward_mean"] == pytest.approx((1.5 + 0.5 + 1.0 + 0.0) / 3)

    # the debug text is Python's ".4f": every digit of a large value, "nan" whatever the sign bit
    caplog.clear()
    cfg.environment.reward_scale = -math.nan
    shaper.compute(1e60, 0.0, 0.0, 0.0, 0.0, 0.0)
    (debug,) = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug.startswith(f"Reward components: pnl={1e60:.4f}, close_bonus=0.0000,")
    assert debug.endswith(", final_reward=nan")


def test_equity_history_peak_and_drawdown(shaper):
    values = np.random.default_rng(3).uniform(50, 150, 1001)
    values[10] = 500.0  # peak that trimming removes from the history
    for v in values:
        shaper.update_equity(float(v))
    assert shaper._equity_history == pytest.approx(list(values[-500:]))
    assert shaper.get_reward_stats()["max_equity"] == 500.0
    assert shaper.drawdown() == pytest.approx((500.0 - values[-1]) / 500.0)
    for _ in range(1001):
        shaper.update_position_count(2)
    assert len(shaper._position_count_history) == 500
    for bad in (2.0, True, None):
        with pytest.raises(TypeError, match="'position_count'.*expected int"):
            shaper.update_position_count(bad)
    assert len(shaper._position_count_history) == 500


@pytest.mark.parametrize("equities, expected", [
    ([], 0.0), ([100.0, 80.0], 0.2), ([100.0, 120.0], 0.0), ([-5.0, -10.0], 0.0), ([100.0, float("nan")], 0.0),
])
def test_drawdown_cases(shaper, equities, expected):
    for e in equities:
        shaper.update_equity(e)
    assert shaper.drawdown() == pytest.approx(expected)


@pytest.mark.parametrize("n", [0, 1, 3, 21, 25, 300])
def test_realized_volatility_matches_numpy(shaper, n):
    eq = np.cumprod(1 + np.random.default_rng(n).normal(0, 0.02, n)) * 100
    for e in eq:
        shaper.update_equity(float(e))
    if n < 2:
        expected = 0.0
    else:
        returns = np.diff(eq) / eq[:-1]
        expected = float(np.std(returns[-20:] if len(returns) >= 20 else returns))
    assert shaper.realized_volatility() == pytest.approx(expected, rel=1e-10)
    assert shaper.get_reward_stats()["current_volatility"] == pytest.approx(expected, rel=1e-10)


def test_realized_volatility_small_case_and_zero_equity(shaper):
    for e in (100.0, 110.0, 99.0):
        shaper.update_equity(e)
    assert shaper.realized_volatility() == pytest.approx(0.1)
    shaper.update_equity(0.0)
    shaper.update_equity(5.0)
    assert not math.isfinite(shaper.realized_volatility())


def test_realized_volatility_of_a_long_history_set_from_python(shaper):
    eq = np.linspace(100.0, 200.0, 3000)
    shaper._equity_history = list(eq)
    shaper._volatility_window = 0  # returns[-0:] is every return
    assert shaper.realized_volatility() == pytest.approx(float(np.std(np.diff(eq) / eq[:-1])), rel=1e-10)


@pytest.mark.parametrize("notional, cost", [(100.0, 1.5), (-100.0, -1.5), (0.0, 0.0)])
def test_transaction_cost(shaper, notional, cost):
    assert shaper.transaction_cost(notional) == pytest.approx(cost)


def test_missing_configuration_attribute_fails_construction():
    env = types.SimpleNamespace(**{k: v for k, v in WEIGHTS.items() if k != "cost_weight"})
    trading = types.SimpleNamespace(commission_rate=0.01, slippage=0.0)
    with pytest.raises(AttributeError, match="cost_weight"):
        RewardShaper(types.SimpleNamespace(environment=env, trading=trading))


@pytest.mark.parametrize("value, error", [(10**400, OverflowError), (-(10**400), OverflowError), ([1.0], TypeError),
                                          (None, TypeError)])
def test_a_bad_number_raises_what_float_raises(cfg, shaper, value, error):
    with pytest.raises(error):
        float(value)
    cfg.environment.pnl_weight = value
    with pytest.raises(error):
        RewardShaper(cfg)
    for set_it in (lambda: setattr(shaper, "slippage", value), lambda: setattr(shaper, "_max_equity", value),
                   lambda: setattr(shaper, "_equity_history", [1.0, value]), lambda: shaper.update_equity(value)):
        with pytest.raises(error):
            set_it()
    assert (shaper.slippage, shaper._equity_history) == (0.005, [])


def test_reward_components_record():
    rc = RewardComponents(1.0, 2.0)
    assert (rc.pnl, rc.close_bonus, rc.slippage_cost) == (1.0, 2.0, 0.0)
    assert rc == RewardComponents(pnl=1.0, close_bonus=2.0)
    rc.transaction_cost = 0.5
    assert rc != RewardComponents(pnl=1.0, close_bonus=2.0)
