import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

class TimeframeModel(BaseModel):
    """Timeframe model: a bar length with its name and its length in whole minutes"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    name: Optional[str]
    minutes: Optional[int]
    description: Optional[str]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
