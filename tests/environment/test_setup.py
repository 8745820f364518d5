"""Construction, configuration and spaces."""
import collections
import logging

import numpy as np
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars


def test_defaults_spaces_and_log_line(caplog):
    with caplog.at_level(logging.INFO, logger="korvane_ai.trading_arena"):
        env = BaseEnvironment({})
    assert caplog.messages[-1] == "BaseEnvironment initialized with 545 state dimensions"
    assert env.action_space.n == 4
    space = env.observation_space
    assert space.shape == (545,) and space.dtype == np.float32
    assert np.isneginf(space.low).all() and np.isposinf(space.high).all()
    assert env.max_episode_steps == 1000 and env.position_sizing == "fixed"
    assert env.balance == env.equity == env.max_equity == env.initial_balance == 10000.0
    assert env.positions == [] and env.trades == [] and env.orders == [] and env.closed_positions == []
    assert env.market_data is None and env.config == {}


@pytest.mark.parametrize(
    "config", [None, collections.OrderedDict(), collections.UserDict(), [("a", 1)]])
def test_config_must_be_a_plain_dict(config):
    with pytest.raises(TypeError, match="config"):
        BaseEnvironment(config)


def test_values_are_stored_unchanged():
    cfg = {"max_positions": None, "initial_balance": 500, "state_dim": 12}
    frame = bars([1.0, 2.0])
    env = BaseEnvironment(cfg, market_data=frame)
    assert env.config is cfg and env.market_data is frame
    assert env.max_positions is None and env.initial_balance == 500 and env.observation_space.shape == (12,)
    env.reset()
    with pytest.raises(TypeError, match="max_positions"):
        env.step(0)  # a setting that is not a number fails where it is used
    assert env.render() is None and env.close() is None


def test_a_setting_without_a_number_fails_only_where_it_is_read():
    env = BaseEnvironment({"impact_factor": None, "max_correlation": None}, bars([100.0] * 5))
    env.reset()
    env.step(1)  # impact is off and no position was open yet: neither setting is read
    assert len(env.positions) == 1
    with pytest.raises(TypeError, match="max_correlation"):
        env.step(2)  # the same-side share is taken over the open long


def test_a_setting_beyond_the_float_range_fails_as_float_does_where_arithmetic_reads_it():
    env = BaseEnvironment({"commission_rate": 10**400}, bars([100.0] * 5))
    env.reset()
    assert env.commission_rate == 10**400  # stored as given
    with pytest.raises(OverflowError, match="commission_rate"):
        env.step(1)  # the opening's fee
    # Only compared with a count, a huge limit orders as the int does: the opening passes the
    # count check, then the reward's position term multiplies it (max_positions * 0.8 in Python).
    env = BaseEnvironment({"max_positions": 10**400}, bars([100.0] * 5))
    env.reset()
    with pytest.raises(OverflowError, match="max_positions"):
        env.step(1)
    assert len(env.positions) == 1
    for limit, truncated in [(10**400, False), (-(10**400), True)]:
        env = BaseEnvironment({"max_episode_steps": limit}, bars([100.0] * 5))
        env.reset()
        assert env.step(0)[3] is truncated
