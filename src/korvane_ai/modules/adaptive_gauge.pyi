from typing import Tuple

import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig

class AdaptiveIndicatorModule(nn.Module):
    config: KorvaneAIConfig
    def __init__(self, config: KorvaneAIConfig, input_dim: int = 32) -> None: ...
    # x: (..., input_dim) -> (code (..., encoding_dim), reconstruction of x's shape)
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]: ...
