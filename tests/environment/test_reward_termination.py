"""Reward terms and termination rules."""
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars, make_env, position


def env_with(n_open=0, pnl=0.0, balance=10000.0, equity=10000.0, max_equity=10000.0, config=None, rows=100):
    env = BaseEnvironment(dict(config or {}), bars([100.0] * rows))
    env.reset()
    env.positions = [position() for _ in range(n_open)]
    env.episode_pnl, env.balance, env.equity, env.max_equity = pnl, balance, equity, max_equity
    return env


@pytest.mark.parametrize(
    "kwargs, expected",
    [(dict(), 0.001),                                           # calm bonus only
     (dict(n_open=8), 0.0), (dict(n_open=9), -0.001),          # count penalty needs more than 8
     (dict(n_open=5), 0.001), (dict(n_open=6), 0.0),           # bonus needs at most 5
     (dict(balance=5000.0), 0.001), (dict(balance=4999.0), 0.001 - 0.01),
     (dict(equity=8400.0), 0.0), (dict(equity=8399.0), -0.005),  # drawdown 0.16 is not above 0.8 * 0.2
     (dict(equity=9400.0), 0.0), (dict(equity=9401.0), 0.001),   # drawdown 0.06 earns no bonus
     (dict(pnl=150.0, equity=10100.0, max_equity=10200.0), 0.016),
     (dict(n_open=9, balance=4000.0, equity=8000.0), -0.016),
     (dict(config={"max_drawdown": 0.0}, equity=9999.0), -0.005)],
)
def test_reward_terms(kwargs, expected):
    assert env_with(**kwargs)._calculate_reward() == pytest.approx(expected, abs=1e-12)


def test_reward_counts_unrealised_results():
    env = env_with()
    env.positions = [position(unrealized_pnl=30.0), position(unrealized_pnl=-80.0)]
    env.episode_pnl, env.equity, env.max_equity = 150.0, 10100.0, 10200.0
    assert env._calculate_reward() == pytest.approx(0.011)
    env.positions = [position(unrealized_pnl=-500.0)]
    env.episode_pnl = 0.0
    assert env._calculate_reward() == pytest.approx(-0.05 + 0.001, abs=1e-3)


@pytest.mark.parametrize(
    "kwargs, step, expected",
    [(dict(balance=1000.0), 0, False), (dict(balance=999.99), 0, True),
     (dict(equity=8000.0), 0, False), (dict(equity=7999.0), 0, True),
     (dict(), 98, False), (dict(), 99, True), (dict(rows=1), 0, True), (dict(rows=0), 0, True),
     (dict(config={"max_drawdown": 0.0}, equity=9999.0), 0, True)],
)
def test_termination(kwargs, step, expected):
    env = env_with(**kwargs)
    env.current_step = step
    assert env._check_termination() is expected


def test_no_data_never_ends_by_the_last_row():
    env = BaseEnvironment({})
    env.current_step = 10**6
    assert env._check_termination() is False


def test_zero_peak_or_initial_balance_divides_by_zero():
    env = make_env()
    env.max_equity = 0.0
    with pytest.raises(ZeroDivisionError):
        env._calculate_reward()
    env = BaseEnvironment({"initial_balance": 0.0}, bars([1.0, 2.0]))
    with pytest.raises(ZeroDivisionError):
        env.reset()
