import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class BacktestTradesModel(BaseModel):
    """Trades of a backtest session"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    session_id: Optional[uuid.UUID]
    symbol: Optional[str]
    side: Optional[str]
    quantity: Optional[float]
    entry_price: Optional[float]
    exit_price: Optional[float]
    entry_time: Optional[datetime]
    exit_time: Optional[datetime]
    pnl: Optional[float]
    pnl_percentage: Optional[float]
    commission: Optional[float]
    slippage: Optional[float]
    status: Optional[str]
    metadata: Optional[Any]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
