"""The episode loop: reset, step, info, statistics and reproducibility."""
import datetime
import enum
import inspect
import logging

import numpy as np
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars, make_env, position


def test_reset_signature_and_seed_types(caplog):
    env = BaseEnvironment({}, bars([1.0, 2.0]))
    params = inspect.signature(env.reset).parameters
    kinds = inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY
    assert [(n, p.kind) for n, p in params.items()] == list(zip(["seed", "options"], kinds))
    for bad in (True, 1.0, "1", np.int64(3)):
        with pytest.raises(TypeError, match="seed"):
            env.reset(seed=bad)
    with pytest.raises(TypeError, match="seed"):
        env.reset(True)
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        a = env.reset(seed=7)
    assert caplog.messages[-1] == "Environment reset. Initial state shape: (545,)"
    for b in (env.reset(), env.reset(7)):  # the seed by name or by position
        assert np.array_equal(a[0], b[0]) and a[1] == b[1]


def test_reset_restores_the_episode_and_keeps_lifetime_counters():
    env = make_env([100.0, 120.0, 120.0, 120.0], config={"take_profit": 0.5})
    env.step(1)
    env.step(3)
    held_trades = env.get_statistics()["trades"]
    assert env.balance > 10000.0
    closed, total, won = env.closed_positions, env.total_trades, env.winning_trades
    env.reset()
    assert (env.balance, env.equity, env.max_equity) == (10000.0, 10000.0, 10000.0)
    assert env.trades == [] and env.positions == [] and env.episode_rewards == []
    assert env.closed_positions is closed and len(closed) == 1 and len(held_trades) == 1
    assert (env.total_trades, env.winning_trades) == (total, won)
    stats = env.get_statistics()
    assert (stats["avg_reward"], stats["max_reward"], stats["min_reward"], stats["episode_length"]) == (0, 0, 0, 0)
    assert stats["win_rate"] == 1.0 and stats["total_trades"] == 0


def test_three_row_episode():
    env = make_env([100.0, 101.0, 102.0])
    obs, reward, terminated, truncated, info = env.step(1)
    assert obs[3] == 101.0 and env.positions[0].current_price == 100.0
    assert not terminated and not truncated and isinstance(reward, float)
    assert list(info) == ["balance", "equity", "positions", "episode_step", "max_episode_steps", "episode_pnl",
                          "episode_trades", "total_return", "avg_reward", "close_decision", "current_drawdown",
                          "max_drawdown", "win_rate"]
    assert info["positions"] == 1 and info["close_decision"] is True and info["episode_step"] == 1
    assert info["avg_reward"] == reward == env.episode_rewards[0]
    _, _, terminated, _, _ = env.step(0)
    assert terminated
    _, _, _, _, info = env.step(0)  # stepping past the data still answers
    _, _, _, _, info = env.step(0)
    assert env.current_step == 4 and not env._get_state().any()


class Action(enum.IntEnum):
    BUY = 1


@pytest.mark.parametrize("action", [
    1.0, True, None, "1", np.float64(1.0), np.bool_(True), Action.BUY,
    # arrays other than 0-d integer ones
    np.array(True), np.array(1.0), np.array([1]), np.ones((1, 1), dtype=int), np.array("1"),
    np.array(1, dtype=object),
])
def test_step_refuses_non_integer_actions(action):
    env = make_env()
    for call in (env.step, env._execute_action):
        with pytest.raises(TypeError, match=r"^Argument 'action' has incorrect type \(expected int, got "):
            call(action)
    assert env.current_step == 0 and env.episode_rewards == [] and env.positions == []


@pytest.mark.parametrize("action, side", [
    (1, "long"), (np.int64(1), "long"), (np.uint8(2), "short"),
    # 0-d integer arrays: what a stable-baselines3 policy's predict answers for one observation
    (np.array(1), "long"), (np.array(2, dtype=np.uint16), "short"), (np.arange(4)[1:2].reshape(()), "long"),
])
def test_members_of_the_action_space_trade_as_their_int(action, side):
    env = make_env()
    env.step(action)
    assert [p.side for p in env.positions] == [side]
    env._execute_action(np.array(3))
    assert env.positions == [] and len(env.trades) == 1


@pytest.mark.parametrize("action", [5, -1, 0, 2**70, np.uint64(2**64 - 1), np.array(-1),
                                    np.array(2**64 - 1, dtype=np.uint64)])
def test_other_integers_hold(action):
    env = make_env()
    env.step(action)
    assert env.positions == [] and env.current_step == 1


def test_numpy_actions_and_truncation():
    env = make_env([100.0] * 10, config={"max_episode_steps": 3})
    env.step(np.int64(1))
    assert len(env.positions) == 1
    assert env.step(np.int32(0))[3] is False
    assert env.step(0)[3] is True and env.step(0)[3] is True


def test_no_market_data_trades_nothing():
    env = BaseEnvironment({})
    env.reset()
    obs, reward, terminated, truncated, info = env.step(1)
    assert not obs.any() and env.positions == [] and not terminated and reward == pytest.approx(0.001)


def test_statistics():
    env = make_env()
    env.episode_rewards = [0.01, -0.02, 0.04]
    env.equity = 11000.0
    stats = env.get_statistics()
    assert (stats["avg_reward"], stats["max_reward"], stats["min_reward"]) == pytest.approx((0.01, 0.04, -0.02))
    assert stats["total_return"] == pytest.approx(0.1) and env._get_info()["total_return"] == pytest.approx(0.1)
    env.max_equity, env.equity = 12000.0, 9000.0
    assert env._get_info()["current_drawdown"] == pytest.approx(0.25)
    assert env._get_account_features()[4] == pytest.approx(0.01)


def run_episode(frame, actions, seed):
    env = BaseEnvironment({"max_positions": 3}, frame)
    out = [env.reset(seed=seed)]
    for a in actions:
        out.append(env.step(a))
    return out


def test_same_seed_data_and_actions_give_identical_episodes(daily_frame):
    actions = np.random.default_rng(3).integers(0, 4, 59).tolist()
    first, second = run_episode(daily_frame, actions, 11), run_episode(daily_frame, actions, 11)
    for a, b in zip(first, second):
        for x, y in zip(a, b):
            if isinstance(x, np.ndarray):
                assert np.array_equal(x, y, equal_nan=True)
            else:
                assert x == y


class ShapedEnv(BaseEnvironment):
    """A subclass's reward replaces the built-in one inside step."""

    def _calculate_reward(self):
        return 10.0 * len(self.positions)


def test_subclass_overrides_reach_step():
    env = ShapedEnv({}, bars([100.0] * 5))
    env.reset()
    assert env.step(1)[1] == 10.0
    assert env.episode_rewards == [10.0] and env._get_info()["avg_reward"] == 10.0


def test_lists_handed_out_stay_live_across_steps():
    env = make_env([100.0, 101.0, 102.0, 103.0, 104.0, 105.0], config={"take_profit": 0.5})
    held_positions, held_rewards = env.positions, env.episode_rewards
    env.step(1)
    pos = held_positions[0]
    env.step(0)
    assert pos.current_price == 101.0 and pos.unrealized_pnl == pytest.approx((101.0 - 100.05) * 1000.0)
    assert held_rewards == env.episode_rewards and len(held_rewards) == 2
    pos.trailing_stop = 0.5  # a field set from Python takes part in the next exit test
    env.step(0)
    assert pos.max_profit > 0 and env.trades == []
    held_positions.append(position("short", size=10.0))  # positions added from Python are traded too
    assert len(env.positions) == 2
    env._close_positions(101.0)
    assert held_positions == [] and [t["size"] for t in env.trades] == [1000.0, 10.0]
    assert env.trades[1]["entry_time"] == datetime.datetime(2024, 1, 1)


def test_outputs_are_fresh_and_later_steps_leave_them_alone():
    env = make_env([100.0 + i for i in range(40)], config={"take_profit": 0.5})
    kept = [env.step(i % 3) for i in range(30)]  # observations, infos and rewards of many steps, all held
    again = make_env([100.0 + i for i in range(40)], config={"take_profit": 0.5})
    for i, (obs, reward, _, _, info) in enumerate(kept):
        obs2, reward2, _, _, info2 = again.step(i % 3)
        assert np.array_equal(obs, obs2) and reward == reward2 and info == info2
    assert len({id(k[0]) for k in kept}) == len({id(k[4]) for k in kept}) == 30
    kept[-1][4]["balance"] = "changed"  # a caller's edit reaches neither the environment nor the next info
    kept[-1][0][:] = -1.0
    obs, _, _, _, info = env.step(0)
    assert info["balance"] == env.balance and obs[3] == 131.0


@pytest.mark.parametrize("call, error", [
    (lambda env: env.step(action=0), None),
    (lambda env: env.step(), "missing 1 required positional argument: 'action'"),
    (lambda env: env.step(0, 1), "takes 2 positional arguments but 3 were given"),
    (lambda env: env.step(0, action=1), "multiple values for argument 'action'"),
    (lambda env: env.step(act=0), "unexpected keyword argument 'act'"),
    (lambda env: env.reset(options={"a": 1}), None),
    (lambda env: env.reset(7, options=None), None),
    (lambda env: env.reset(1, 2), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda env: env.reset(seed=1, sed=2), "unexpected keyword argument 'sed'"),
])
def test_call_forms_of_step_and_reset(call, error):
    env = make_env()
    if error is None:
        call(env)
    else:
        with pytest.raises(TypeError, match=error):
            call(env)


def test_a_reset_between_the_environment_and_gymnasium_is_still_called():
    import gymnasium

    calls = []

    class Recorder(gymnasium.Env):
        def reset(self, *, seed=None, options=None):
            calls.append(seed)
            return super().reset(seed=seed, options=options)

    class Env(BaseEnvironment, Recorder):
        pass

    env = Env({}, bars([1.0, 2.0]))
    env.reset()
    env.reset(seed=3)
    assert calls == [None, 3]
    BaseEnvironment({}, bars([1.0])).reset()  # gymnasium's own reset: nothing to record
    assert calls == [None, 3]


def test_debug_lines_follow_level_changes_between_steps(caplog):
    env = make_env([100.0] * 6)
    logger = logging.getLogger("korvane_ai.trading_arena")
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        logger.setLevel(logging.INFO)
        env.step(1)
        logger.setLevel(logging.DEBUG)
        env.step(2)
        logger.setLevel(logging.INFO)
        env.step(3)
    assert [m.split(":")[0] for m in caplog.messages] == ["Opened short position"]
