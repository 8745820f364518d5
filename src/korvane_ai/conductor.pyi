import logging
import threading
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import Any, Dict, List, Optional, Tuple, Type, Union

import pandas as pd
from numpy.typing import NDArray

from korvane_ai.config import KorvaneAIConfig
from korvane_ai.modules.agent_zoo import Baseline3Integration
from korvane_ai.modules.booster_head import XGBoostModule
from korvane_ai.modules.calibration import EnsembleCalibrator
from korvane_ai.modules.chart_signals import TechnicalAnalysisModule
from korvane_ai.modules.exposure_guard import RiskManagementModule
from korvane_ai.modules.feed_hub import DataSourceManager
from korvane_ai.modules.hook_dispatcher import CallbackManager
from korvane_ai.modules.replay_engine import BacktestEngine
from korvane_ai.utils.bucket_backend import S3StorageProvider
from korvane_ai.utils.persistence_hub import StorageManager

logger: logging.Logger

class KorvaneAIFramework:
    """Main orchestrator: model registry with ensemble weights, prediction, training, storage,
    backtests and callbacks."""

    config: Union[KorvaneAIConfig, Dict[str, Any], None]
    logger: logging.Logger
    # Runtime-service slots: filled by the application, read by no operation.
    ram_governor: Any
    worker_pool: Any
    lazy_loader: Any
    feed_hub: Optional[DataSourceManager]
    persistence_hub: Union[S3StorageProvider, StorageManager, None]
    replay_engine: Optional[BacktestEngine]
    hook_dispatcher: Optional[CallbackManager]
    models: Dict[str, Any]
    model_configs: Dict[str, Dict[str, Any]]
    model_states: Dict[str, str]
    model_performance: Dict[str, Dict[str, float]]
    model_weights: Dict[str, float]
    ensemble_method: Any
    ensemble_learning_rate: Any
    ensemble_update_freq: Any
    is_training: bool
    # smallest next-bar return that labels a bar buy (its negative: sell) in training data
    label_threshold: float
    training_history: List[Dict[str, Any]]
    validation_history: List[Any]
    performance_metrics: Dict[str, Any]
    prediction_history: List[Dict[str, Any]]
    executor: ThreadPoolExecutor
    lock: threading.Lock
    # Member slots (None when the component is missing or failed to build).
    sb3: Optional[Baseline3Integration]
    exposure_guard: Optional[RiskManagementModule]
    chart_signals: Optional[TechnicalAnalysisModule]
    xgboost: Optional[XGBoostModule]
    ensemble_calibrator: Optional[EnsembleCalibrator]
    # Slots the facade never fills; an application may attach components there.
    close_decision: Any
    adaptive_indicator: Any
    reward_shaper: Any
    decision_picker: Any
    monitoring: Any
    temperature_scaler: Any
    price_sandbox: Any
    combined_insight: Any

    def __init__(self, config: Union[KorvaneAIConfig, Dict[str, Any], None] = None) -> None: ...
    def _initialize_modules(self) -> None: ...
    def __enter__(self) -> KorvaneAIFramework: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> None: ...

    # registry, states and weights
    def _register_models(self) -> None: ...
    def _initialize_ensemble_weights(self) -> None: ...
    def get_enabled_models(self) -> List[str]: ...
    def _update_ensemble_weights(self) -> None: ...
    def enable_model(self, model_name: str) -> bool: ...
    def disable_model(self, model_name: str) -> bool: ...
    def _initialize_model_instances(self) -> None: ...
    def _initialize_persistence_hub(self) -> None: ...
    def _initialize_replay_engine(self) -> None: ...
    def _initialize_hook_dispatcher(self) -> None: ...
    def _initialize_feed_hub(self) -> None: ...

    # prediction: a decision record for one input, a batch record for a list
    def predict(
        self,
        market_data: Any,
        model_id: Optional[str] = None,
        symbol: Optional[str] = None,
        prediction_type: str = "action",
        **kwargs: Any,
    ) -> Dict[str, Any]: ...
    def _predict_batch(
        self,
        market_data_list: List[Any],
        model_id: Optional[str] = None,
        symbol: Optional[str] = None,
        prediction_type: str = "action",
        **kwargs: Any,
    ) -> Dict[str, Any]: ...
    def _load_model_metadata(self, model_id: str) -> Optional[Dict[str, Any]]: ...
    def _deserialize_model(self, model_data: bytes, model_type: Optional[str]) -> Any: ...
    def _predict_with_model(self, model: Any, market_data: Any, prediction_type: str, **kwargs: Any) -> Dict[str, Any]: ...
    def _generate_prediction_id(self) -> str: ...
    def _save_prediction_to_db(
        self,
        model_id: str,
        symbol: str,
        prediction_type: str,
        prediction_value: float,
        confidence: float,
        input_data: Dict[str, Any],
        prediction_id: Optional[str] = None,
    ) -> str: ...

    # ensemble rules: each answers {"action", "confidence", "reasoning"}; overridable
    def _enhanced_ensemble_decision(self, predictions: Dict[str, Any]) -> Dict[str, Any]: ...
    def _weighted_average_decision(self, predictions: Dict[str, Any]) -> Dict[str, Any]: ...
    def _voting_decision(self, predictions: Dict[str, Any]) -> Dict[str, Any]: ...
    def _stacking_decision(self, predictions: Dict[str, Any]) -> Dict[str, Any]: ...
    def _fallback_decision(self, predictions: Dict[str, Any]) -> Dict[str, Any]: ...

    # validation metrics
    def _get_model_predictions(self, model_name: str, data: Any) -> Optional[NDArray[Any]]: ...
    def _calculate_accuracy(self, predictions: Any, data: Any) -> float: ...
    def _calculate_precision(self, predictions: Any, data: Any) -> float: ...
    def _calculate_recall(self, predictions: Any, data: Any) -> float: ...
    def _calculate_sharpe_ratio(self, predictions: Any, data: Any) -> float: ...
    def _calculate_total_return(self, predictions: Any, data: Any) -> float: ...
    def _calculate_max_drawdown(self, predictions: Any, data: Any) -> float: ...
    def _calculate_f1_score(self, precision: float, recall: float) -> float: ...
    def _validate_model(self, model_name: str, validation_data: Any) -> Dict[str, float]: ...
    def _update_weights_from_performance(self, validation_data: Any) -> None: ...

    # training: model key -> model result ({"error": text} for a failed task)
    def _train_single_model(
        self, model_name: str, data: Any, epochs: int, validation_data: Any, **kwargs: Any
    ) -> Optional[Dict[str, Any]]: ...
    def train(
        self,
        data: Union[pd.DataFrame, NDArray[Any]],
        epochs: int = 100,
        validation_data: Any = None,
        **kwargs: Any,
    ) -> Dict[str, Optional[Dict[str, Any]]]: ...
    def fine_tune(
        self,
        base_model_path: str,
        data: Union[pd.DataFrame, NDArray[Any]],
        epochs: int = 10,
        learning_rate: float = 0.0001,
        **kwargs: Any,
    ) -> Dict[str, Optional[Dict[str, Any]]]: ...

    # model persistence, search and analysis
    def save_model(
        self,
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
    ) -> Optional[str]: ...
    def load_model(self, model_id: str, critical: bool = True) -> Tuple[Any, Dict[str, Any]]: ...
    def get_models_by_criteria(
        self,
        broker: Optional[str] = None,
        symbol: Optional[str] = None,
        timeframe: Optional[str] = None,
        model_type: Optional[str] = None,
        tags: Optional[List[str]] = None,
        min_performance: Optional[Dict[str, float]] = None,
    ) -> List[Dict[str, Any]]: ...
    def analyze_model(self, model_id: str, market_data: Any = None) -> Dict[str, Any]: ...

    # evaluation and backtests
    def backtest(self, historical_data: Any, **kwargs: Any) -> Dict[str, Any]: ...
    def evaluate(
        self,
        model_path: str,
        data: Any,
        *,
        initial_balance: float = 10000.0,
        commission: float = ...,
        slippage: float = ...,
        **kwargs: Any,
    ) -> Dict[str, Any]: ...
    def run_backtest(
        self,
        model_id: str,
        symbol: str,
        start_date: str,
        end_date: str,
        initial_balance: float = 10000.0,
        commission: float = 0.001,
    ) -> Dict[str, Any]: ...
    def get_backtest_results(self, backtest_id: str) -> Dict[str, Any]: ...
    def list_backtests(self, model_id: Optional[str] = None, status: Optional[str] = None) -> List[Dict[str, Any]]: ...

    # webhooks and close-order callbacks
    def create_webhook(
        self,
        webhook_url: str,
        event_types: List[str],
        secret_key: Optional[str] = None,
        user_id: Optional[str] = None,
    ) -> Dict[str, Any]: ...
    def delete_webhook(self, webhook_id: str, user_id: Optional[str] = None) -> bool: ...
    def list_webhooks(self, user_id: Optional[str] = None) -> List[Dict[str, Any]]: ...
    def trigger_close_order_callback(
        self,
        prediction_id: str,
        position_id: Optional[str] = None,
        trade_id: Optional[str] = None,
        event_data: Optional[Dict[str, Any]] = None,
    ) -> bool: ...

    # market data through the data source manager
    def load_data(self, source: str, **kwargs: Any) -> pd.DataFrame: ...
    def load_yfinance_data(
        self,
        symbols: Union[str, List[str]],
        start_date: Optional[str] = None,
        end_date: Optional[str] = None,
        interval: str = "1d",
        period: Optional[str] = None,
        **kwargs: Any,
    ) -> pd.DataFrame: ...
    def load_csv_data(self, file_path: str, **kwargs: Any) -> pd.DataFrame: ...
    def load_variable_data(self, data: pd.DataFrame, **kwargs: Any) -> pd.DataFrame: ...
