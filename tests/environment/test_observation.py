"""The observation vector: layout, padding and the feature groups."""
import numpy as np
import pandas as pd
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars, make_env, position


def test_layout_with_the_five_bar_columns():
    frame = pd.DataFrame({"close": [4.0], "volume": [5.0], "open": [1.0], "high": [2.0], "low": [3.0],
                          "adj_close": [6.0]})
    env = BaseEnvironment({}, frame)
    obs, info = env.reset()
    assert obs.dtype == np.float32 and obs.shape == (545,)
    assert obs[:6].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    groups = obs[6:25]
    assert groups[:6].tolist() == [0] * 6  # no position
    assert groups[6:12].tolist() == [10000.0, 10000.0, 0.0, 0.0, 0.0, 0.0]
    assert groups[12:16].tolist() == pytest.approx([0.0, 0.0, 0.01, 0.0])
    assert groups[16:].tolist() == [0.0, 0.0, 0.0]
    assert not obs[25:].any()
    assert info == {"balance": 10000.0, "equity": 10000.0, "positions": 0, "episode_step": 0,
                    "max_episode_steps": 1000}


@pytest.mark.parametrize("n_further, groups_kept", [(521, 19), (530, 10), (540, 0), (600, 0)])
def test_padding_and_cut(n_further, groups_kept):
    extra = {f"f{i}": float(i) for i in range(n_further)}
    frame = pd.concat([bars([1.0]), pd.DataFrame(extra, index=[0])], axis=1)
    obs, _ = BaseEnvironment({}, frame).reset()
    kept = min(n_further, 540)
    assert obs[5:5 + kept].tolist() == [float(i) for i in range(kept)]
    assert len(obs) == 545
    if groups_kept > 6:  # the account group starts with the balance
        assert obs[5 + kept + 6] == 10000.0
    assert 5 + kept + groups_kept == 545 or not obs[5 + kept + groups_kept:].any()


def test_zeros_without_data_or_past_the_end():
    assert not BaseEnvironment({}).reset()[0].any()
    assert not BaseEnvironment({}, bars([])).reset()[0].any()
    env = make_env([1.0, 2.0])
    env.current_step = 2
    assert not env._get_state().any()
    with pytest.raises(IndexError):  # a row lookup past the end, not a read of foreign memory
        env._get_market_features()
    env.current_step = -1  # counted from the end, as a positional row lookup counts
    assert env._get_state()[3] == 2.0 and env._get_market_features() == [0.0, 0.0, 0.0]
    env.current_step = -3
    with pytest.raises(IndexError):
        env.step(1)


def test_position_account_and_risk_groups():
    env = make_env()
    env.positions = [position("long", 100.0), position("long", 300.0), position("short", 100.0)]
    env.total_trades, env.winning_trades = 4, 3
    assert env._get_position_features()[:5] == [3, 500.0, 0.0, 2, 1]
    assert env._get_risk_features()[3] == pytest.approx(0.6)
    assert env._get_account_features()[5] == 0.75
    env.reset()
    assert env._get_account_features()[3:] == [0, 0.0, 0.75]
    env.positions = [position(size=5.0)]
    assert env._get_risk_features()[3] == 1.0


def test_market_group():
    closes = 100.0 + np.cumsum(np.sin(np.arange(30)))
    volume = np.r_[0.0, -1.0, np.nan, np.full(27, 50.0)]
    env = BaseEnvironment({}, bars(closes, volume=volume))
    env.reset()
    for t, vol_change in [(1, 0.0), (2, 0.0), (3, 0.0), (4, 0.0)]:
        env.current_step = t
        price_change, volume_change, volatility = env._get_market_features()
        assert price_change == pytest.approx(closes[t] / closes[t - 1] - 1)
        assert volume_change == vol_change and volatility == 0.0
    env.current_step = 19
    assert env._get_market_features()[2] == 0.0
    env.current_step = 20
    changes = closes[1:20] / closes[:19] - 1
    assert env._get_market_features()[2] == pytest.approx(np.std(changes, ddof=1))


def test_zero_previous_close_and_missing_values_pass_through():
    env = BaseEnvironment({}, bars([0.0, 1.0, 0.0], extra=[1.0, np.nan, 2.0]))
    env.reset()
    env.current_step = 1
    obs = env._get_state()
    assert obs[5] != obs[5]  # NaN further value
    assert np.isposinf(env._get_market_features()[0])


@pytest.mark.parametrize(
    "frame, error",
    [(bars([1.0]).drop(columns="volume"), KeyError),
     (bars([1.0], symbol=["ABC"]), ValueError),
     (bars([1.0], when=pd.to_datetime(["2024-01-01"])), TypeError)],
)
def test_bad_frames_fail_at_the_observation(frame, error):
    env = BaseEnvironment({}, frame)  # construction does not look at the frame
    with pytest.raises(error):
        env.reset()


def test_a_repeated_bar_label_is_refused_not_guessed():
    second_close = pd.concat([bars([1.0, 2.0]), pd.DataFrame({"close": [9.0, 9.0]})], axis=1)
    refused = "column label 'close' names more than one column of the frame"
    with pytest.raises(ValueError, match=refused):
        BaseEnvironment({}, second_close)
    env = BaseEnvironment({}, bars([1.0, 2.0]))
    kept = env.market_data
    with pytest.raises(ValueError, match=refused):
        env.market_data = second_close
    assert env.market_data is kept
    env.reset()
    kept.insert(5, "close", [9.0, 9.0], allow_duplicates=True)  # repeated after it was assigned
    with pytest.raises(ValueError, match=refused):
        env.reset()
    # further columns are read by position: a repeated label there is two entries
    two_rsi = pd.concat([bars([1.0], rsi=[3.0]), pd.DataFrame({"rsi": [4.0]})], axis=1)
    obs, _ = BaseEnvironment({}, two_rsi).reset()
    assert obs[5:7].tolist() == [3.0, 4.0]


def test_text_that_spells_numbers_converts():
    obs, _ = BaseEnvironment({}, bars([1.0], note=["2.5"], flag=[True])).reset()
    assert obs[5:7].tolist() == [2.5, 1.0]


def test_durations_are_simulated_time(daily_frame):
    env = BaseEnvironment({"take_profit": 1.0, "stop_loss": 1.0}, daily_frame)
    env.reset()
    env.step(1)
    env.step(0)
    env.step(0)
    # opened on day 0, observed on day 3: three days in seconds
    assert env._get_position_features()[5] == 3 * 86400.0
    assert env.positions[0].duration == pd.Timedelta(days=3)
    assert env.positions[0].entry_time == daily_frame.index[0]
    env.step(3)
    assert env.trades[0]["duration"] == pd.Timedelta(days=3)
    assert env.trades[0]["exit_time"] == daily_frame.index[3]
    # without a time index the age counts bars
    env = BaseEnvironment({"take_profit": 1.0, "stop_loss": 1.0}, daily_frame.reset_index(drop=True))
    env.reset()
    env.step(1)
    env.step(0)
    assert env._get_position_features()[5] == 2.0 and env.positions[0].entry_time == 0


@pytest.mark.parametrize("edit, entry, value", [
    (lambda f: f.__setitem__("close", 70.0), 3, 70.0),           # a column replaced
    (lambda f: f.loc.__setitem__((2, "close"), 70.0), 3, 70.0),  # a value written in place
    (lambda f: f.__setitem__("extra", 5.0), 5, 5.0),             # a column added
    (lambda f: setattr(f, "columns", [c.upper() if c == "high" else c for c in f.columns]), None, None),
])
def test_frame_edits_during_an_episode_are_seen(edit, entry, value):
    frame = bars([100.0, 101.0, 102.0, 103.0])
    env = BaseEnvironment({"stop_loss": 0.9}, frame)
    env.reset()
    env.step(0)
    edit(frame)
    if entry is None:  # `high` renamed: the frame now lacks it
        with pytest.raises(KeyError, match="high"):
            env.step(0)
        return
    obs = env.step(1)[0]  # trades at row 1, observes row 2
    assert obs[entry] == value
    env.step(0)
    assert env.positions[0].current_price == frame["close"].iloc[2]  # the trading reads the edit too
