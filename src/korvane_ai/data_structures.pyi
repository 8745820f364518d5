import enum
from dataclasses import dataclass
from typing import Any, ClassVar, Dict, List, Optional

class ActionType(enum.IntEnum):
    BUY = 0
    SELL = 1
    HOLD = 2
    CLOSE = 3

class MarketRegime(enum.Enum):
    BULLISH = "bullish"
    NEUTRAL = "neutral"
    BEARISH = "bearish"

@dataclass
class Position:
    side: str
    entry_price: float
    current_price: float
    quantity: float
    unrealized_pnl: float = 0.0
    pnl_percentage: float = 0.0
    take_profit: Optional[float] = None
    stop_loss: Optional[float] = None
    position_id: Optional[str] = None
    trade_id: Optional[str] = None
    symbol: Optional[str] = None
    @property
    def is_long(self) -> bool: ...

@dataclass
class RiskAssessment:
    HIGH_RISK_THRESHOLD: ClassVar[float]
    risk_score: float
    position_size_adjustment: float
    max_positions_allowed: int
    stop_loss_adjustment: float
    take_profit_adjustment: float
    warnings: List[str] = ...
    def is_high_risk(self, threshold: Optional[float] = None) -> bool: ...

@dataclass
class TradingDecision:
    action: ActionType
    confidence: float
    position_size: float = 0.0
    reasons: List[str] = ...
    def to_dict(self) -> Dict[str, Any]: ...

@dataclass
class CloseOrderDecision:
    should_close: bool
    close_indices: List[int] = ...
    close_probabilities: List[float] = ...
    close_all: bool = False
    reasons: List[str] = ...
