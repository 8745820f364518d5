import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class SymbolModel(BaseModel):
    """Symbol model: a traded instrument (ticker, name, exchange, asset type, currencies)"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    symbol: Optional[str]
    name: Optional[str]
    exchange: Optional[str]
    asset_type: Optional[str]
    base_currency: Optional[str]
    quote_currency: Optional[str]
    broker_id: Optional[uuid.UUID]
    is_active: Optional[bool]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
