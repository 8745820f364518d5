from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

class MarketSimulation:
    """Generate synthetic OHLCV datasets across regimes for meta-learning."""

    rng: np.random.Generator
    def __init__(self, seed: int = 42) -> None: ...
    # base_ohlcv: rows by at least four columns (column 3 the close); answers, per
    # regime, float32 arrays of open, high, low, close, volume
    def simulate(
        self,
        base_ohlcv: np.ndarray,
        regimes: List[str],
        multiplier: int = 1,
        drift_range: Tuple[float, float] = (0.0005, 0.002),
        vol_multipliers: List[float] = [0.5, 1.0, 1.5],
    ) -> Dict[str, List[NDArray[np.float32]]]: ...
    def _simulate_regime(
        self, base_ohlcv: np.ndarray, regime: str, drift_range: Tuple[float, float], vol_multipliers: List[float]
    ) -> NDArray[np.float32]: ...
    def _mean_reverting(self, noise: np.ndarray, alpha: float = 0.9) -> np.ndarray: ...
    def _series_to_ohlcv(self, close: np.ndarray) -> NDArray[np.float32]: ...
