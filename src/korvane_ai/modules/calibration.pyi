from typing import Any, Dict, List, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

class EnsembleCalibrator:
    """Ensemble calibrator: member reliability, weights and calibrated confidences from labelled data."""

    is_calibrated: bool
    calibration_history: List[Dict[str, Any]]
    weights: Dict[str, float]
    reliability: Dict[str, float]
    # member name -> action code -> share of that member's answers that were right
    class_precision: Dict[str, Dict[int, float]]
    def __init__(self) -> None: ...
    # models: member name -> instance; predictions: member name -> one action code per row
    def calibrate(
        self,
        models: Dict[str, Any],
        data: Any,
        predictions: Optional[Dict[str, Sequence[int]]] = None,
        labels: Optional[Sequence[int]] = None,
    ) -> Dict[str, Any]: ...
    # one combined action code per row
    def combine(self, predictions: Dict[str, Sequence[int]]) -> NDArray[np.int64]: ...
    def confidence(self, model_name: str, action: int) -> Optional[float]: ...
