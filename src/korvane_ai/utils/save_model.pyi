from typing import Any, Dict, List, Optional, Tuple, Union

class ModelSaver:
    """Stores and loads models (bytes plus a JSON metadata document) through a storage object."""

    # persistence_hub: a storage object with upload_file and download_file
    def __init__(
        self, persistence_hub: Any = None, prefix: str = "models", signing_key: Union[str, bytes, None] = None
    ) -> None: ...
    def save_model(
        self,
        model: Any,
        model_name: str,
        model_type: str,
        broker: str,
        symbol: str,
        timeframe: str,
        version: str = "1.0.0",
        config_snapshot: Optional[Dict[str, Any]] = None,
        performance_metrics: Optional[Dict[str, Any]] = None,
        tags: Optional[List[str]] = None,
        notes: Optional[str] = None,
        training_info: Optional[Dict[str, Any]] = None,
    ) -> str: ...
    # (model bytes, metadata map), or (None, {}) when not found
    def load_model(self, model_id: str) -> Tuple[Optional[bytes], Dict[str, Any]]: ...
    def restore_model(self, model_data: bytes, model_type: Optional[str] = None) -> Any: ...
