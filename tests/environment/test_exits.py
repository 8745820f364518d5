"""Marking to market, stop-loss / take-profit / trailing exits, closing and equity."""
import logging
import math

import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars, make_env, position


def marked(side, close, config=None, **fields):
    env = BaseEnvironment(dict(config or {}), bars([close]))
    env.reset()
    env.positions = [position(side, entry=100.0, current=100.0, **fields)]
    env._update_positions()
    return env


@pytest.mark.parametrize(
    "side, close, closes",
    [("long", 98.0, True), ("long", 98.01, False), ("long", 105.0, True), ("long", 104.99, False),
     ("short", 102.0, True), ("short", 101.99, False), ("short", 95.0, True), ("short", 95.01, False)],
)
def test_stop_loss_and_take_profit(side, close, closes):
    env = marked(side, close)
    assert (len(env.trades) == 1) is closes
    assert (env.positions == []) is closes


def test_marking_updates_the_position_records():
    env = make_env([100.0, 100.0])
    env.step(1)
    p = env.positions[0]
    assert p.unrealized_pnl == pytest.approx(-50.0) and p.max_loss == p.unrealized_pnl and p.max_profit == 0.0
    assert env._should_close_position(p) is False


def test_first_hit_closes_every_position():
    env = BaseEnvironment({}, bars([98.0]))
    env.reset()
    first, second = position("long"), position("short")
    env.positions = [first, second]
    env._update_positions()
    assert [t["side"] for t in env.trades] == ["long", "short"]
    assert [t["exit_price"] for t in env.trades] == pytest.approx([98.0 * 0.9995, 98.0 * 1.0005])
    assert second.current_price == 100.0  # the close came before its marking
    env.reset()
    env.positions = [position("short"), position("long")]
    env._update_positions()
    assert len(env.trades) == 2 and env.positions == []


class SuperClose(BaseEnvironment):
    def _close_positions(self, price):
        super()._close_positions(price)


@pytest.mark.parametrize("cls", [BaseEnvironment, SuperClose])
def test_a_position_closed_by_the_exit_test_keeps_its_last_marking(cls):
    env = cls({}, bars([101.0, 98.0]))
    env.reset()
    first, second = position("long", entry=100.0), position("short", entry=100.0)
    env.positions = [first, second]
    env.step(0)  # marked at 101.0: both stay open
    assert (first.current_price, first.unrealized_pnl, first.max_profit) == (101.0, 1000.0, 1000.0)
    env.step(0)  # marked at 98.0: the long trips its stop and both close
    assert env.positions == [] and len(env.trades) == 2
    assert (first.current_price, first.unrealized_pnl, first.max_profit, first.max_loss) == (98.0, -2000.0, 1000.0, -2000.0)
    # the short was not marked at this bar before the close: it keeps the marking of the bar before
    assert (second.current_price, second.unrealized_pnl, second.max_loss) == (101.0, -1000.0, -1000.0)


@pytest.mark.parametrize(
    "side, peak, trip, hold",
    [("long", 110.0, 107.0, 107.5), ("short", 90.0, 93.0, 92.5)],
)
def test_trailing_stop(side, peak, trip, hold):
    env = BaseEnvironment({"take_profit": 0.5}, bars([peak, hold, trip]))
    env.reset()
    env.positions = [position(side, size=10.0, trailing_stop=3.0)]
    env._update_positions()
    assert env.positions[0].max_profit == pytest.approx(100.0) and env.trades == []
    env.current_step = 1
    env._update_positions()
    assert env.trades == []
    env.current_step = 2
    env._update_positions()
    assert len(env.trades) == 1


def test_no_trailing_rule_without_a_distance():
    env = BaseEnvironment({"take_profit": 0.5}, bars([110.0, 100.5]))
    env.reset()
    env.positions = [position("long", size=10.0)]
    env._update_positions()
    env.current_step = 1
    env._update_positions()
    assert env.trades == [] and env.positions[0].max_profit == pytest.approx(100.0)


def test_close_records_counters_and_balance_credit(caplog):
    env = make_env()
    env.positions = [position("long"), position("short")]
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env._close_positions(100.0)
    lng, sht = env.trades
    assert list(lng) == ["side", "entry_price", "exit_price", "size", "pnl", "commission", "duration",
                         "entry_time", "exit_time"]
    assert (lng["exit_price"], sht["exit_price"]) == pytest.approx((99.95, 100.05))
    assert lng["commission"] == 1.0 and lng["pnl"] == pytest.approx(-51.0) and sht["pnl"] == pytest.approx(-51.0)
    assert caplog.messages == ["Closed long position. P&L: -51.00", "Closed short position. P&L: -51.00"]
    # the realised net result is credited to the balance
    assert env.balance == pytest.approx(10000.0 - 102.0) and env.equity == env.balance
    assert (env.total_trades, env.losing_trades, env.winning_trades, env.episode_trades) == (2, 2, 0, 2)
    assert env.episode_pnl == env.total_pnl == pytest.approx(-102.0)
    assert env.closed_positions[0] is env.trades[0]


def test_zero_pnl_counts_as_losing_and_empty_close_is_silent(caplog):
    env = make_env(config={"slippage": 0.0, "commission_rate": 0.0})
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env.step(3)
    assert env.trades == [] and env.total_trades == 0 and caplog.messages == []
    env.positions = [position("long")]
    env._close_positions(100.0)
    assert (env.winning_trades, env.losing_trades) == (0, 1)
    # a NaN result (0 x inf here, whose sign bit is set) is logged as Python formats it
    env.positions = [position("long", size=0.0)]
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env._close_positions(float("inf"))
    assert caplog.messages == ["Closed long position. P&L: nan"] and env.losing_trades == 2


def test_profit_reaches_the_balance_through_a_step():
    env = make_env([100.0, 103.0, 103.0], config={"slippage": 0.0, "commission_rate": 0.0})
    env.step(1)
    env.step(3)
    assert env.balance == pytest.approx(10000.0 + 3.0 * 1000.0)
    assert env.get_statistics()["final_equity"] == pytest.approx(13000.0)


def test_equity_drawdowns():
    env = make_env()
    env.max_equity, env.balance = 10000.0, 9000.0
    env._update_equity()
    assert env.max_drawdown_episode == pytest.approx(0.1)
    env.balance = 10500.0
    env._update_equity()
    assert env.max_equity == 10500.0 and env.max_drawdown_episode == pytest.approx(0.1)
    assert env.max_drawdown_total == pytest.approx(0.1)


def test_nan_close_closes_nothing():
    env = BaseEnvironment({}, bars([math.nan]))
    env.reset()
    env.positions = [position("long")]
    env._update_positions()
    env._update_equity()
    assert math.isnan(env.positions[0].unrealized_pnl) and env.trades == []
    assert env.positions[0].max_profit == 0.0 and math.isnan(env.equity) and env.max_equity == 10000.0


@pytest.mark.parametrize("fields", [dict(entry=0.0), dict(size=0.0, trailing_stop=1.0)])
def test_zero_entry_price_or_size_never_raise(fields):
    env = make_env([0.0, 0.0, 1.0, 2.0], config={"max_drawdown": 1e9})
    env.positions = [position("long", **fields)]
    env._update_positions()
    assert env._should_close_position(position("short", **fields)) in (True, False)
    for action in (1, 2, 0, 3):  # a scaled close of 0 gives entry prices of 0
        env.step(action)
