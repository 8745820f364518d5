"""Subclass overrides of the internal operations inside step and reset, and copying environments."""
import copy
import pickle

import numpy as np
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars

BARS = ("open", "high", "low", "close", "volume")


def same_result(x, y):
    if isinstance(x, np.ndarray):
        return isinstance(y, np.ndarray) and x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True)
    if isinstance(x, (tuple, list)):
        return len(x) == len(y) and all(same_result(a, b) for a, b in zip(x, y))
    return type(x) is type(y) and x == y


def trajectory(cls, frame, actions, config=None):
    env = cls(dict(config or {"max_positions": 3}), frame)
    out = [env.reset(seed=1)]
    out += [env.step(a) for a in actions]
    return env, out


def assert_same_trajectory(a, b):
    assert len(a) == len(b)
    for i, (x, y) in enumerate(zip(a, b)):
        assert same_result(x, y), f"step {i} differs:\n{x}\n{y}"


# ---- overrides, and the same call chain written in Python ------------------------------------

class ExitRule:
    """An exit test of its own; it must receive the environment's own Position records."""

    def _should_close_position(self, position):
        assert any(position is p for p in self.positions)
        return position.unrealized_pnl < -2.0 or position.max_profit > 4.0


class RecordedClose:
    """Closes at a slightly higher price and records where it was called."""

    def _close_positions(self, price):
        self.__dict__.setdefault("closes", []).append((self.current_step, float(price)))
        super()._close_positions(price * 1.0001)


class OwnGroups:
    """Groups of other lengths and entries that the float32 conversion reads (text, None, bool)."""

    def _get_risk_features(self):
        return [1.5, "2.5", None, True, float(len(self.positions))]

    def _get_market_features(self):
        return (self.current_step,)


class PythonChain:
    """_update_positions and _get_state written as plain Python calls through self."""

    def _update_positions(self):
        frame = self.market_data
        if frame is None or self.current_step >= len(frame):
            return
        price = frame["close"].iloc[self.current_step]
        for p in self.positions:
            p.current_price = price
            p.unrealized_pnl = ((price - p.entry_price) if p.side == "long" else (p.entry_price - price)) * p.size
            if p.unrealized_pnl > p.max_profit:
                p.max_profit = p.unrealized_pnl
            if p.unrealized_pnl < p.max_loss:
                p.max_loss = p.unrealized_pnl
            if self._should_close_position(p):
                self._close_positions(price)
                return

    def _get_state(self):
        frame = self.market_data
        if frame is None or self.current_step >= len(frame):
            return np.zeros(self.state_dim, dtype=np.float32)
        row = frame.iloc[self.current_step]
        state = [row[c] for c in BARS] + [row[c] for c in frame.columns if c not in BARS]
        state += self._get_position_features()
        state += self._get_account_features()
        state += self._get_risk_features()
        state += self._get_market_features()
        state = (state + [0.0] * self.state_dim)[: self.state_dim]
        return np.array(state, dtype=np.float32)


@pytest.mark.parametrize("hooks", [(ExitRule,), (RecordedClose,), (ExitRule, RecordedClose), (OwnGroups,)],
                         ids=["exit-test", "close", "exit-test+close", "feature-groups"])
def test_overrides_inside_step_equal_the_python_call_chain(daily_frame, hooks):
    actions = np.random.default_rng(5).integers(0, 4, 59).tolist()
    native_cls = type("Native", hooks + (BaseEnvironment,), {})
    chain_cls = type("Chain", (PythonChain,) + hooks + (BaseEnvironment,), {})
    config = {"max_positions": 3, "stop_loss": 0.005}  # exits fire often
    native, got = trajectory(native_cls, daily_frame, actions, config)
    chain, want = trajectory(chain_cls, daily_frame, actions, config)
    assert_same_trajectory(got, want)
    assert native.trades == chain.trades
    closes = native.__dict__.get("closes")
    assert closes == chain.__dict__.get("closes")
    if RecordedClose in hooks:  # reached from the exit test too, not only from action 3
        assert any(actions[step] != 3 for step, _ in closes)
    _, base = trajectory(BaseEnvironment, daily_frame, actions, config)
    assert not all(same_result(x, y) for x, y in zip(got, base))  # the override did change the episode


def test_exit_test_override_closes_inside_the_step():
    class AlwaysClose(BaseEnvironment):
        def _should_close_position(self, position):
            return True

    frame = bars([100.0, 100.0, 100.0, 100.0])
    base, closing = BaseEnvironment({}, frame), AlwaysClose({}, frame)
    base.reset(), closing.reset()
    _, base_reward, *_, base_info = base.step(1)
    _, reward, *_, info = closing.step(1)
    assert base_info["positions"] == 1 and base.trades == []
    assert info["positions"] == 0 and info["episode_trades"] == 1 and len(closing.trades) == 1
    assert closing.trades[0]["exit_price"] == pytest.approx(100.0 * (1 - 0.0005))
    assert reward != base_reward


def test_feature_group_override_changes_the_observation():
    class OwnRisk(BaseEnvironment):
        def _get_risk_features(self):
            return [7.0, 8.0, 9.0, 10.0, 11.0]  # one entry longer: the market group moves up by one

    frame = bars([100.0, 101.0, 102.0, 103.0])
    base, own = BaseEnvironment({}, frame), OwnRisk({}, frame)
    base_obs, _ = base.reset()
    obs, _ = own.reset()
    assert obs.shape == (545,) and obs.dtype == np.float32
    assert np.array_equal(obs[:17], base_obs[:17])
    assert obs[17:22].tolist() == [7.0, 8.0, 9.0, 10.0, 11.0]
    assert np.array_equal(obs[22:25], base_obs[21:24]) and not obs[25:].any()
    obs, *_ = own.step(0)
    assert obs[17:22].tolist() == [7.0, 8.0, 9.0, 10.0, 11.0] and obs[22] == pytest.approx(0.01)


def test_subclass_without_overrides_matches_base_and_sees_later_patches(daily_frame):
    class Plain(BaseEnvironment):
        pass

    actions = np.random.default_rng(9).integers(0, 4, 59).tolist()
    _, base = trajectory(BaseEnvironment, daily_frame, actions)
    plain, got = trajectory(Plain, daily_frame, actions)
    assert_same_trajectory(got, base)

    plain.reset()
    Plain._should_close_position = lambda self, position: True  # patched after the first steps
    try:
        assert plain.step(1)[4]["episode_trades"] == 1
    finally:
        del Plain._should_close_position
    assert plain.step(1)[4]["positions"] == 1


# ---- copying ---------------------------------------------------------------------------------

@pytest.mark.parametrize("copier", [copy.deepcopy, lambda env: pickle.loads(pickle.dumps(env))],
                         ids=["deepcopy", "pickle"])
def test_copied_environment_steps_on_identically(daily_frame, copier):
    env = BaseEnvironment({"max_positions": 3}, daily_frame)
    env.reset(seed=2)
    for a in [1, 2, 0, 1, 0, 3, 1, 2]:
        env.step(a)
    untouched = copier(env)  # copied before any list was handed out to Python
    assert [p.duration for p in untouched.positions] == [p.duration for p in env.positions]
    held = env.positions  # Python-side lists travel with the copy
    held[0].trailing_stop = 0.5
    twin = copier(env)
    assert twin.positions == env.positions and twin.positions[0].trailing_stop == 0.5
    assert twin.closed_positions == env.closed_positions and twin.episode_rewards == env.episode_rewards
    for a in np.random.default_rng(4).integers(0, 4, 45).tolist():
        assert same_result(env.step(a), twin.step(a))
    assert twin.get_statistics() == env.get_statistics()
    assert all(a is b for a, b in zip(twin.trades, twin.closed_positions[-len(twin.trades):]))
    assert same_result(twin.reset(), env.reset())
