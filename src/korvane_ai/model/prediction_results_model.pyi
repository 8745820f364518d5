import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class PredictionResultsModel(BaseModel):
    """Result of a prediction request"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    request_id: Optional[uuid.UUID]
    prediction_value: Optional[float]
    confidence: Optional[float]
    probability_distribution: Optional[Any]
    feature_contributions: Optional[Any]
    model_version: Optional[str]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    metadata: Optional[Any]
    # rows as JSON-ready dicts, not records
    @classmethod
    def where(cls, conditions: Dict[str, Any]) -> List[Dict[str, Any]]: ...  # type: ignore[override]
