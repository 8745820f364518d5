from typing import Tuple

import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.focus_layers import TransformerBlock as TransformerBlock

class AttentionPolicyNetwork(nn.Module):
    config: KorvaneAIConfig
    def __init__(self, state_dim: int, action_dim: int, config: KorvaneAIConfig) -> None: ...
    # x: (batch, state_dim) -> (logits (batch, action_dim), value (batch, 1))
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]: ...
