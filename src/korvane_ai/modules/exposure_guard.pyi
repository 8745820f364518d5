from typing import List

import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.data_structures import Position as Position
from korvane_ai.data_structures import RiskAssessment as RiskAssessment

class RiskManagementModule(nn.Module):
    config: KorvaneAIConfig
    def __init__(self, config: KorvaneAIConfig, feature_dim: int = 8) -> None: ...
    # (batch, sequence, feature_dim) -> raw outputs (batch, 2)
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...
    # one observation of feature_dim numbers; runs without gradient tracking
    def assess(self, market_features: List[float], positions: List[Position]) -> RiskAssessment: ...
