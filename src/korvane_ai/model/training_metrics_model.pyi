import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class TrainingMetricsModel(BaseModel):
    """Metrics recorded by a training session"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    session_id: Optional[uuid.UUID]
    epoch: Optional[int]
    step: Optional[int]
    metric_name: Optional[str]
    metric_value: Optional[float]
    data_split: Optional[str]
    metadata: Optional[Any]
    recorded_at: Optional[datetime]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
