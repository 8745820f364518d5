import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel
from korvane_ai.model.fitting_records import TrainingModel
from korvane_ai.model.forecast_records import PredictionModel
from korvane_ai.model.replay_records import BacktestModel

class ModelModel(BaseModel):
    """ML Model model for model management"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    id: Optional[uuid.UUID]
    name: Optional[str]
    version: Optional[str]
    type: Optional[str]
    framework: Optional[str]
    framework_version: Optional[str]
    status: Optional[str]
    description: Optional[str]
    tags: Optional[List[str]]
    config: Optional[Any]
    metrics: Optional[Any]
    feature_importance: Optional[Any]
    model_path: Optional[str]
    model_size_bytes: Optional[int]
    checksum: Optional[str]
    is_encrypted: Optional[bool]
    encryption_key_id: Optional[uuid.UUID]
    created_by: Optional[uuid.UUID]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    @classmethod
    def find_by_name_version(cls, name: str, version: str) -> Optional[ModelModel]: ...
    # status "production"
    @classmethod
    def get_active_models(cls) -> List[ModelModel]: ...
    @classmethod
    def get_models_by_type(cls, model_type: str) -> List[ModelModel]: ...
    @classmethod
    def get_models_by_framework(cls, framework: str) -> List[ModelModel]: ...
    @classmethod
    def get_models_by_status(cls, status: str) -> List[ModelModel]: ...
    # name, description or tags holding the plain text query; newest first
    @classmethod
    def search_models(cls, query: str, limit: int = 10) -> List[ModelModel]: ...
    def get_training_sessions(self) -> List[TrainingModel]: ...
    def get_backtest_sessions(self) -> List[BacktestModel]: ...
    def get_predictions(self) -> List[PredictionModel]: ...
    def update_status(self, new_status: str) -> bool: ...
    def update_metrics(self, metrics: Dict[str, Any]) -> bool: ...
    def update_feature_importance(self, feature_importance: Dict[str, Any]) -> bool: ...
    def is_production_ready(self) -> bool: ...
    # inside MODEL_STORAGE_PATH only
    def get_model_file_path(self) -> Optional[str]: ...
    def get_model_size_mb(self) -> float: ...
    def add_tag(self, tag: str) -> bool: ...
    def remove_tag(self, tag: str) -> bool: ...
    def has_tag(self, tag: str) -> bool: ...
