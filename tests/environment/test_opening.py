"""Opening positions: count and risk limits, sizing, margin, impact and costs."""
import logging

import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars, make_env, position


def test_count_limit_refuses_silently(caplog):
    env = make_env(config={"max_positions": 2, "max_correlation": 1.0})
    env._open_position("long", 100.0)
    env._open_position("long", 100.0)
    balance = env.balance
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env._open_position("long", 100.0)
    assert len(env.positions) == 2 and env.balance == balance and caplog.messages == []


@pytest.mark.parametrize(
    "equity, sides, max_corr, side, allowed",
    [(8000.0, [], 0.7, "long", True), (7999.0, [], 0.7, "long", False), (12000.0, [], 0.7, "short", True),
     (10000.0, ["long"], 0.7, "long", False), (10000.0, ["long"], 0.7, "short", True),
     (10000.0, ["long", "short"], 0.7, "long", True), (10000.0, ["long", "short"], 0.5, "long", True),
     (10000.0, ["long", "short"], 0.4, "short", False), (10000.0, ["long"], float("nan"), "long", True)],
)
def test_risk_limits(equity, sides, max_corr, side, allowed):
    env = make_env(config={"max_correlation": max_corr})
    env.max_equity, env.equity = 10000.0, equity
    env.positions = [position(s) for s in sides]
    assert env._check_risk_limits(side, 100.0) is allowed


@pytest.mark.parametrize(
    "sizing, stats, price, expected",
    [("fixed", None, 100.0, 1000.0), ("Fixed", None, 100.0, 1000.0), ("kelly", None, 100.0, 1000.0),
     # averages of the closed winners and losers: 6 wins of 100, 4 losses of 75
     ("kelly", (6, 4, 600.0, -300.0), 100.0, 2500.0),
     ("kelly", (5, 5, 500.0, -500.0), 100.0, 0.0),
     ("kelly", (6, 4, 480.0, -300.0), 100.0, 2250.0),  # (0.6 * 80 - 0.4 * 75) / 80 = 0.225
     ("kelly", (0, 3, 0.0, -30.0), 100.0, 0.0),
     ("risk_based", None, 100.0, 50.0), ("risk_based", None, 0.0, 1000.0)],
)
def test_position_sizing(sizing, stats, price, expected):
    env = make_env(config={"position_sizing": sizing})
    if stats:
        wins, losses, win_sum, loss_sum = stats
        env.winning_trades, env.losing_trades, env.total_trades = wins, losses, wins + losses
        env._winning_pnl, env._losing_pnl = win_sum, loss_sum
        env.total_pnl = win_sum + loss_sum
    assert env._calculate_position_size("long", price) == pytest.approx(expected)


def test_kelly_learns_from_closed_trades():
    env = make_env([100.0, 110.0, 100.0, 95.0, 100.0] + [100.0] * 5,
                   config={"position_sizing": "kelly", "take_profit": 0.5, "stop_loss": 0.5})
    env.step(1)  # long at 100 (1000.0 under the fallback)
    env.step(3)  # closed at 110: a win
    env.step(1)  # long at 100
    env.step(3)  # closed at 95: a loss
    wins = [t["pnl"] for t in env.closed_positions if t["pnl"] > 0]
    losses = [t["pnl"] for t in env.closed_positions if t["pnl"] <= 0]
    avg_win, avg_loss = sum(wins) / len(wins), -sum(losses) / len(losses)
    fraction = min(max((0.5 * avg_win - 0.5 * avg_loss) / avg_win, 0.0), 0.25)
    assert env._calculate_position_size("long", 100.0) == pytest.approx(env.balance * fraction)


def test_entry_prices_stops_targets_and_commission(caplog):
    env = make_env()
    with caplog.at_level(logging.DEBUG, logger="korvane_ai.trading_arena"):
        env._open_position("long", 100.0)
    assert caplog.messages == ["Opened long position: size=1000.0000, entry_price=100.0500, commission=1.0000"]
    env._open_position("short", 100.0)
    lng, sht = env.positions
    assert (lng.entry_price, lng.current_price) == pytest.approx((100.05, 100.0))
    assert (lng.stop_loss, lng.take_profit) == pytest.approx((98.049, 105.0525))
    assert (sht.entry_price, sht.stop_loss, sht.take_profit) == pytest.approx((99.95, 101.949, 94.9525))
    assert lng.symbol == "default" and lng.trailing_stop is None
    assert env.balance == pytest.approx(10000.0 - 1.0 - 0.9999)


def test_equity_after_opening_counts_open_results():
    env = make_env()
    env.positions = [position("short", unrealized_pnl=25.0)]
    env._open_position("long", 100.0)
    assert env.balance == 9999.0 and env.equity == 10024.0


class SizedEnv(BaseEnvironment):
    """Sizing overridden: the opening calls the subclass's rule."""

    def _calculate_position_size(self, side, price):
        return 1000.0


@pytest.mark.parametrize("balance, opens", [(50.0, False), (100.0, True)])
def test_margin_test(balance, opens, caplog):
    env = SizedEnv({}, bars([100.0] * 5))
    env.reset()
    env.balance = balance
    with caplog.at_level(logging.WARNING, logger="korvane_ai.trading_arena"):
        env.step(1)
    assert (env.episode_trades + len(env.positions) == 1) is opens
    if not opens:
        assert caplog.messages == ["Insufficient margin for position: 100.0 > 50.0"]


@pytest.mark.parametrize(
    "side, size, factor, expected",
    [("long", 1000.0, 0.0001, 110.0), ("short", 1000.0, 0.0001, 90.0),
     # an impact of 100 % or more never takes the price to zero or below
     ("short", 10000.0, 0.0001, 1.0), ("short", 50000.0, 0.0001, 1.0), ("long", -20000.0, 0.0001, 1.0)],
)
def test_market_impact(side, size, factor, expected):
    env = make_env(config={"market_impact": True, "impact_factor": factor})
    assert env._apply_market_impact(100.0, size, side) == pytest.approx(expected)


def test_impact_and_slippage_keep_prices_positive():
    env = make_env(config={"market_impact": True, "slippage": 0.0005})
    env._open_position("long", 100.0)
    assert env.positions[0].current_price == pytest.approx(110.0)
    assert env.positions[0].entry_price == pytest.approx(110.055)
    env = make_env([1.0] * 5, config={"slippage": 1.5, "max_drawdown": 1e9})
    env.step(2)
    env.step(3)
    assert env.trades[0]["entry_price"] > 0 and env.trades[0]["exit_price"] > 0


@pytest.mark.parametrize("bad", [(1, 100.0), ("long", None), ("long", "100")])
def test_argument_types(bad):
    env = make_env()
    with pytest.raises(TypeError):
        env._open_position(*bad)


def test_zero_or_negative_balance_refuses_silently():
    env = make_env()
    env.balance = 0.0
    env._open_position("long", 100.0)
    assert env.positions == []
