import logging
from dataclasses import dataclass
from typing import Any, Callable, ClassVar, Dict, List, Optional

@dataclass
class Webhook:
    """A webhook subscription (its signing key is kept by the registry, never here)."""

    webhook_id: str
    url: str
    event_types: List[str]
    user_id: Optional[str]
    created_at: str
    active: bool = True
    signed: bool = False

class CallbackManager:
    """Manage callbacks for training and evaluation."""

    CLOSE_ORDER_TRIGGER: ClassVar[str]
    PREDICTION_TRIGGER: ClassVar[str]
    config: Dict[str, Any]
    logger: logging.Logger
    # name -> {"function": callback, "trigger": trigger}
    callbacks: Dict[str, Dict[str, Any]]
    callback_history: List[Dict[str, Any]]
    def __init__(self, config: Optional[Dict[str, Any]] = None) -> None: ...
    def register_callback(self, name: str, callback: Callable[..., Any], trigger: str = "epoch_end") -> bool: ...
    def unregister_callback(self, name: str) -> bool: ...
    def trigger_callbacks(self, trigger: str, **kwargs: Any) -> None: ...
    # the live history list, not a copy
    def get_callback_history(self) -> List[Dict[str, Any]]: ...
    def clear_history(self) -> None: ...
    # name -> trigger
    def list_callbacks(self) -> Dict[str, str]: ...
    def trigger_close_order_callback(
        self,
        prediction_id: str,
        position_id: Optional[str] = None,
        trade_id: Optional[str] = None,
        event_data: Optional[Dict[str, Any]] = None,
    ) -> bool: ...
    def trigger_prediction_callback(
        self, prediction_id: str, model_id: Optional[str], result: Dict[str, Any], input_data: Any
    ) -> bool: ...
    # event_types: "close_order", "prediction" or "*"
    def create_webhook(
        self,
        webhook_url: str,
        event_types: List[str],
        secret_key: Optional[str] = None,
        user_id: Optional[str] = None,
    ) -> Webhook: ...
    def delete_webhook(self, webhook_id: str, user_id: Optional[str] = None) -> bool: ...
    def list_webhooks(self, user_id: Optional[str] = None) -> List[Webhook]: ...
    def flush_webhooks(self, timeout: Optional[float] = None) -> bool: ...
