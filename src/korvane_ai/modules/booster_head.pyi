import logging
from typing import Any, Dict, List, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray
from xgboost import XGBClassifier

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.utils.logger import get_logger as get_logger

# None after a successful xgboost import, else the import's exception
xgb_error: Optional[BaseException]

class XGBoostModule:
    """XGBoost-based feature selector and auxiliary classifier."""

    config: KorvaneAIConfig
    top_k: int
    logger: logging.Logger
    model: Optional[XGBClassifier]
    selected_indices: Optional[List[int]]
    def __init__(self, config: Optional[KorvaneAIConfig] = None, top_k: Optional[int] = None) -> None: ...
    # X: rows by feature columns; y: one class label per row
    def fit(
        self, X: NDArray[Any], y: ArrayLike, learning_rate: Optional[float] = None, xgb_model: Any = None
    ) -> None: ...
    def predict_proba(self, X: NDArray[Any]) -> NDArray[Any]: ...
    # {"status", "feature_importance", "selected_features", "epochs"}, or {"error", "status": "failed"};
    # epochs is echoed only (the number of trees comes from the configuration)
    def train(self, X: NDArray[Any], y: ArrayLike, epochs: int = 100, **kwargs: Any) -> Dict[str, Any]: ...
    # one class index per row
    def predict(self, X: NDArray[Any]) -> NDArray[np.int64]: ...
    def _has_gpu(self) -> bool: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
