"""Trading records: dataclass and enum behaviour the networks and selector rely on."""
import dataclasses
import enum
import pickle

import pytest

from korvane_ai.data_structures import (ActionType, CloseOrderDecision, MarketRegime, Position,
                                        RiskAssessment, TradingDecision)


def _risk(score=0.3):
    return RiskAssessment(risk_score=score, position_size_adjustment=0.8, max_positions_allowed=3,
                          stop_loss_adjustment=0.02, take_profit_adjustment=0.04)


def test_enums():
    assert issubclass(ActionType, enum.IntEnum)
    assert ActionType(ActionType.HOLD.value) is ActionType.HOLD
    assert {m.name for m in ActionType} >= {"BUY", "SELL", "HOLD", "CLOSE"}
    assert sorted(m.value for m in ActionType) == list(range(len(ActionType)))
    with pytest.raises(ValueError):
        ActionType(99)
    assert issubclass(MarketRegime, enum.Enum)
    assert [m.name for m in MarketRegime] == ["BULLISH", "NEUTRAL", "BEARISH"]


def test_records_are_dataclasses_with_the_needed_defaults():
    for cls in (Position, RiskAssessment, TradingDecision, CloseOrderDecision):
        assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(RiskAssessment)] == [
        "risk_score", "position_size_adjustment", "max_positions_allowed",
        "stop_loss_adjustment", "take_profit_adjustment", "warnings"]

    a, b = CloseOrderDecision(should_close=False), CloseOrderDecision(should_close=True)
    assert (a.close_indices, a.close_probabilities, a.close_all, a.reasons) == ([], [], False, [])
    a.reasons.append("x")
    assert b.reasons == []  # default lists are not shared

    d = TradingDecision(action=ActionType.CLOSE, confidence=0.9, reasons=["close_priority"])
    assert d.position_size == 0.0
    assert d.to_dict() == {"action": "CLOSE", "confidence": 0.9, "position_size": 0.0, "reasons": ["close_priority"]}

    p = Position(side="long", entry_price=100.0, current_price=105.0, quantity=2.0)
    assert (p.take_profit, p.stop_loss, p.position_id, p.trade_id) == (None, None, None, None)
    assert p.is_long and not dataclasses.replace(p, side="short").is_long
    with pytest.raises(TypeError):
        Position(side="long")


def test_risk_threshold():
    assert _risk(0.7).is_high_risk() and not _risk(0.69).is_high_risk()
    assert _risk(0.5).is_high_risk(0.5) and not _risk(0.5).is_high_risk(0.9)
    assert bool(_risk(0.0))  # records are truthy, as the selector tests them


def test_pickle_round_trip():
    items = [
        Position(side="short", entry_price=1.0, current_price=0.9, quantity=3, unrealized_pnl=0.3,
                 pnl_percentage=0.1, take_profit=0.05, position_id="p1"),
        _risk(),
        TradingDecision(action=ActionType.BUY, confidence=0.7, position_size=0.5, reasons=["r"]),
        CloseOrderDecision(should_close=True, close_indices=[0], close_probabilities=[0.8], reasons=["tp"]),
        ActionType.SELL,
        MarketRegime.BEARISH,
    ]
    for item in items:
        back = pickle.loads(pickle.dumps(item))
        assert back == item and type(back) is type(item)
