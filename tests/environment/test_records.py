"""Position and Order records."""
import dataclasses
import datetime
import time

import pytest

from korvane_ai.trading_arena import Order, Position

from .conftest import position


def test_records_are_dataclasses_with_defaults():
    p = position(current=110.0)
    assert dataclasses.is_dataclass(Position) and dataclasses.is_dataclass(Order)
    assert Position.__doc__ == "Enhanced position information."
    assert Order.__doc__ == "Enhanced order information."
    assert (p.pnl, p.unrealized_pnl, p.max_profit, p.max_loss) == (0.0, 0.0, 0.0, 0.0)
    assert (p.stop_loss, p.take_profit, p.trailing_stop) == (None, None, None)
    assert [f.name for f in dataclasses.fields(Position)][:6] == [
        "symbol", "side", "size", "entry_price", "current_price", "entry_time"]
    o = Order("1", "X", "long", 1.0, 2.0, "MARKET", "FILLED", datetime.datetime(2024, 1, 1))
    assert (o.stop_loss, o.take_profit, o.trailing_stop) == (None, None, None)
    with pytest.raises(TypeError):
        Order("1", "X", "long", 1.0, 2.0, "MARKET", "FILLED")


@pytest.mark.parametrize(
    "side, entry, current, expected",
    [("long", 100.0, 110.0, 0.1), ("short", 100.0, 110.0, -0.1), ("LONG", 100.0, 110.0, -0.1),
     ("long", 0.0, 110.0, 0.0), ("short", 0, 110.0, 0.0)],
)
def test_pnl_percentage(side, entry, current, expected):
    assert position(side, entry=entry, current=current).pnl_percentage == pytest.approx(expected)


def test_is_profitable_equality_and_duration():
    assert not position(unrealized_pnl=0.0).is_profitable
    assert position(unrealized_pnl=0.01).is_profitable
    a, b = position(), position()
    assert a == b and a is not b
    assert a != dataclasses.replace(a, entry_time=datetime.datetime(2024, 1, 2))
    # a record standing alone measures its age on the wall clock, afresh at each read
    p = position()
    p.entry_time = datetime.datetime.now()
    d1 = p.duration
    time.sleep(0.01)
    assert p.duration > d1
