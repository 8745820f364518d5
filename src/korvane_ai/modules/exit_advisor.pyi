from typing import Any, List, Optional

import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.data_structures import CloseOrderDecision as CloseOrderDecision
from korvane_ai.data_structures import Position as Position
from korvane_ai.focus_layers import TransformerBlock as TransformerBlock

class CloseOrderDecisionMaker(nn.Module):
    config: KorvaneAIConfig
    def __init__(self, config: KorvaneAIConfig, position_feature_dim: int = 8) -> None: ...
    # (batch, n, position_feature_dim) -> one close probability per position, (batch, n)
    def forward(self, position_features: torch.Tensor) -> torch.Tensor: ...
    # hook_dispatcher: any object with trigger_close_order_callback(prediction_id=,
    # position_id=, trade_id=, event_data=); runs without gradient tracking
    def make_decision(
        self, positions: List[Position], hook_dispatcher: Any = None, prediction_id: Optional[str] = None
    ) -> CloseOrderDecision: ...
