from dataclasses import dataclass
from typing import Any, Dict, List, Optional

@dataclass
class ModelConfig:
    hidden_dim: int = 128
    num_layers: int = 2
    transformer_heads: int = 8
    attention_dropout: float = 0.1
    num_heads: int = 8
    ff_dim: int = 512
    dropout_rate: float = 0.1
    state_dim: int = 64
    num_filters: int = 64
    kernel_size: int = 3
    encoding_dim: int = 32
    xgb_top_k_features: int = 20
    xgb_n_estimators: int = 100
    xgb_max_depth: int = 6
    xgb_learning_rate: float = 0.1
    xgb_n_jobs: Optional[int] = None  # xgboost threads; None: a share of the CPUs

@dataclass
class TradingConfig:
    take_profit: float = 0.04
    stop_loss: float = 0.02
    max_positions: int = 5
    commission_rate: float = 0.001
    slippage: float = 0.0005

@dataclass
class TrainingConfig:
    log_interval: int = 10
    total_timesteps: int = 10000

@dataclass
class EnvironmentConfig:
    pnl_weight: float = 1.0
    close_rule_weight: float = 0.5
    risk_penalty_weight: float = 0.5
    cost_weight: float = 1.0
    drawdown_penalty_weight: float = 0.5
    volatility_penalty_weight: float = 0.1
    reward_scale: float = 1.0

@dataclass
class PersistenceConfig:
    url_timeout: int = 300
    url_retries: int = 3
    url_chunk_size: int = 8192
    cache_dir: str = "./cache"
    enable_cache: bool = True
    cache_expiry: int = 24

# Fields default to environment variables read at construction; the credential
# fields are left out of pickles and copies and read from the environment again.
@dataclass
class StorageConfig:
    type: Optional[str] = ...
    s3_bucket: Optional[str] = ...
    s3_region: Optional[str] = ...
    s3_prefix: Optional[str] = ...
    local_path: Optional[str] = ...
    aws_access_key_id: Optional[str] = ...
    aws_secret_access_key: Optional[str] = ...
    aws_session_token: Optional[str] = ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
    def __copy__(self) -> StorageConfig: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> StorageConfig: ...

@dataclass
class BacktestConfig:
    db_host: Optional[str] = ...
    db_port: Optional[str] = ...
    db_name: Optional[str] = ...
    db_user: Optional[str] = ...
    db_password: Optional[str] = ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
    def __copy__(self) -> BacktestConfig: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> BacktestConfig: ...

@dataclass
class CallbackConfig:
    db_host: Optional[str] = ...
    db_port: Optional[str] = ...
    db_name: Optional[str] = ...
    db_user: Optional[str] = ...
    db_password: Optional[str] = ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
    def __copy__(self) -> CallbackConfig: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> CallbackConfig: ...

@dataclass
class DataSourceConfig:
    yfinance_cache_size: int = 100
    yfinance_timeout: int = 30
    csv_encoding: str = "utf-8"

class KorvaneAIConfig:
    model: ModelConfig
    trading: TradingConfig
    training: TrainingConfig
    environment: EnvironmentConfig
    persistence: PersistenceConfig
    storage: StorageConfig
    backtest: BacktestConfig
    callback: CallbackConfig
    data_source: DataSourceConfig
    ensemble_method: str
    ensemble_learning_rate: float
    ensemble_update_freq: int
    min_data_length: int
    enable_advanced_features: bool
    enable_market_regime: bool
    enable_statistical_features: bool
    enable_storage: bool
    enable_backtest: bool
    enable_callbacks: bool
    # Keywords override top-level settings; a section given as a dict overrides
    # that section's fields; algorithms={"PPO": {...}} overrides agent keywords.
    def __init__(self, **overrides: Any) -> None: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def __getitem__(self, key: str) -> Any: ...
    def __contains__(self, key: object) -> bool: ...
    def get_algorithm_config(self, name: str) -> Optional[Dict[str, Any]]: ...
    def to_dict(self) -> Dict[str, Any]: ...

def algorithm_names() -> List[str]: ...
