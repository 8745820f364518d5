import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig

class TechnicalAnalysisModule(nn.Module):
    config: KorvaneAIConfig
    # seq_len and feature_dim are accepted and not used
    def __init__(
        self, config: KorvaneAIConfig, input_channels: int = 1, seq_len: int = 60, feature_dim: int = 32
    ) -> None: ...
    # (batch, sequence, input_channels) -> logits (batch, 3)
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...
