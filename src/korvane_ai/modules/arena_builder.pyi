from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.feature_pipeline import DataPreprocessor as DataPreprocessor
from korvane_ai.modules.monitoring import MonitoringModule as MonitoringModule
from korvane_ai.trading_arena import BaseEnvironment as BaseEnvironment

class KorvaneEnvironment(BaseEnvironment):
    """Trading environment returned by build_env: settings from the package configuration, each
    step reported to its monitor's log_step."""

    # any object with log_step(**fields)
    monitor: Any
    def __init__(
        self,
        config: Union[KorvaneAIConfig, Dict[str, Any], None] = None,
        market_data: Optional[pd.DataFrame] = None,
        monitor: Any = None,
    ) -> None: ...
    def step(
        self, action: Union[int, np.integer[Any], NDArray[np.integer[Any]]]
    ) -> Tuple[NDArray[np.float32], float, bool, bool, Dict[str, Any]]: ...

# ohlcv: (rows, 5) array of open, high, low, close, volume, or a frame of them;
# indicators: (rows,) or (rows, k) array, or a frame, of extra columns, or None
def build_env(
    config: Union[KorvaneAIConfig, Dict[str, Any], None],
    ohlcv: Union[NDArray[Any], pd.DataFrame],
    indicators: Union[NDArray[Any], pd.DataFrame, None],
    session_type: str = "training",
) -> KorvaneEnvironment: ...
