from typing import Any, Dict, Optional

from numpy.typing import NDArray

from korvane_ai.data_structures import ActionType as ActionType
from korvane_ai.data_structures import CloseOrderDecision as CloseOrderDecision
from korvane_ai.data_structures import RiskAssessment as RiskAssessment
from korvane_ai.data_structures import TradingDecision as TradingDecision

class ActionSelector:
    """Combine multiple model predictions to choose final action."""

    def __init__(self) -> None: ...
    # technical_signal_logits: one logit per action index 0, 1, 2;
    # ensemble_weights: {"policy": w, "ta": w}
    def select(
        self,
        policy_action: int,
        policy_confidence: float,
        close_decision: Optional[CloseOrderDecision],
        technical_signal_logits: Optional[NDArray[Any]],
        risk: Optional[RiskAssessment],
        ensemble_weights: Optional[Dict[str, float]] = None,
    ) -> TradingDecision: ...
