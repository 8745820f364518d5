import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class FeatureImportanceModel(BaseModel):
    """Feature importances of a training session"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    session_id: Optional[uuid.UUID]
    feature_name: Optional[str]
    importance: Optional[float]
    rank: Optional[int]
    method: Optional[str]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
