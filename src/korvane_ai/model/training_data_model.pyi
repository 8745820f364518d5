import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class TrainingDataModel(BaseModel):
    """Data used by a training session"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    session_id: Optional[uuid.UUID]
    data_split: Optional[str]
    symbol_id: Optional[uuid.UUID]
    timeframe_id: Optional[uuid.UUID]
    start_date: Optional[datetime]
    end_date: Optional[datetime]
    record_count: Optional[int]
    features: Optional[Any]
    data_path: Optional[str]
    metadata: Optional[Any]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
