import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class BacktestPortfolioModel(BaseModel):
    """Portfolio snapshots of a backtest session"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    session_id: Optional[uuid.UUID]
    timestamp: Optional[datetime]
    balance: Optional[float]
    equity: Optional[float]
    cash: Optional[float]
    positions_value: Optional[float]
    unrealized_pnl: Optional[float]
    realized_pnl: Optional[float]
    drawdown: Optional[float]
    positions: Optional[Any]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
