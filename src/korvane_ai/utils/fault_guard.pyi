import enum
import logging
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable, Dict, List, Optional, Union

from korvane_ai.utils.logger import get_logger as get_logger

class ErrorSeverity(enum.Enum):
    LOW = "low"
    MEDIUM = "medium"
    HIGH = "high"
    CRITICAL = "critical"

class ErrorCategory(enum.Enum):
    IMPORT = "import"
    MEMORY = "memory"
    THREAD = "thread"
    TRADING = "trading"
    MODEL = "model"
    CONFIGURATION = "configuration"
    NETWORK = "network"
    VALIDATION = "validation"
    TEST = "test"
    UNKNOWN = "unknown"

@dataclass
class ErrorInfo:
    error_type: str
    message: str
    severity: ErrorSeverity
    category: ErrorCategory
    timestamp: datetime
    context: Dict[str, Any] = ...
    stack_trace: Optional[str] = None
    recovery_action: Optional[str] = None

class FrameworkError(Exception):
    """Base exception for framework errors."""

    severity: ErrorSeverity
    category: ErrorCategory
    context: Dict[str, Any]
    timestamp: datetime
    def __init__(
        self,
        message: str,
        severity: ErrorSeverity = ...,
        category: ErrorCategory = ...,
        context: Optional[Dict[str, Any]] = None,
    ) -> None: ...

class ModelNotLoadedError(FrameworkError):
    """Error when model is not loaded."""

    def __init__(self, model_name: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class InvalidDataError(FrameworkError):
    """Error when data is invalid or corrupted."""

    data_info: Dict[str, Any]
    def __init__(
        self, message: str, data_info: Optional[Dict[str, Any]] = None, context: Optional[Dict[str, Any]] = None
    ) -> None: ...

class ConfigurationValidationError(FrameworkError):
    """Error when configuration validation fails."""

    def __init__(self, field: str, value: Any, expected_type: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class MemoryError(FrameworkError):
    """Error when memory allocation fails."""

    def __init__(self, operation: str, required_memory: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class ModelSaveError(FrameworkError):
    """Error when model saving fails."""

    def __init__(self, model_name: str, path: str, error: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class ModelLoadError(FrameworkError):
    """Error when model loading fails."""

    def __init__(self, model_name: str, path: str, error: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class TradingError(FrameworkError):
    """Trading-specific errors."""

    def __init__(self, message: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class ModelError(FrameworkError):
    """Model-related errors."""

    def __init__(self, message: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class ConfigurationError(FrameworkError):
    """Configuration-related errors."""

    def __init__(self, message: str, context: Optional[Dict[str, Any]] = None) -> None: ...

class ValidationError(FrameworkError):
    """Validation errors."""

    def __init__(self, message: str, context: Optional[Dict[str, Any]] = None) -> None: ...

_Strategy = Callable[[ErrorInfo], Any]

class ErrorHandler:
    """Failures classified by severity and category, recovered, counted and stopped after repeats."""

    logger: logging.Logger
    error_counts: Dict[str, int]
    error_history: List[ErrorInfo]
    max_error_history: int
    recovery_strategies: Dict[ErrorCategory, List[_Strategy]]
    error_callbacks: List[_Strategy]
    def __init__(self) -> None: ...
    # category: a member, the text of one, or None (detected); re-raises error at the repeat limit
    def handle_error(
        self,
        error: BaseException,
        context: str,
        severity: Optional[ErrorSeverity] = None,
        category: Union[ErrorCategory, str, None] = None,
    ) -> ErrorInfo: ...
    def _detect_severity(self, error: BaseException) -> ErrorSeverity: ...
    def _detect_category(self, error: BaseException) -> ErrorCategory: ...
    def _log_error(self, error_info: ErrorInfo) -> None: ...
    def _execute_recovery_strategies(self, error_info: ErrorInfo) -> None: ...
    def _execute_callbacks(self, error_info: ErrorInfo) -> None: ...
    def _should_stop_execution(self, error_key: str) -> bool: ...
    def _register_default_strategies(self) -> None: ...
    def _handle_import_error(self, error_info: ErrorInfo) -> None: ...
    def register_recovery_strategy(self, category: ErrorCategory, strategy: _Strategy) -> None: ...
    def register_error_callback(self, callback: _Strategy) -> None: ...
    # error_counts, total_errors, recent_errors, severity_distribution, category_distribution
    def get_error_stats(self) -> Dict[str, Any]: ...
    def _get_severity_distribution(self) -> Dict[str, int]: ...
    def _get_category_distribution(self) -> Dict[str, int]: ...
    def clear_error_history(self) -> None: ...

_fault_guard: ErrorHandler

def get_fault_guard() -> ErrorHandler: ...
# keywords: severity, category
def handle_error(error: BaseException, context: str, **kwargs: Any) -> ErrorInfo: ...
def register_recovery_strategy(category: ErrorCategory, strategy: _Strategy) -> None: ...
def register_error_callback(callback: _Strategy) -> None: ...
