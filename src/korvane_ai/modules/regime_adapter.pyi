from typing import Tuple

import torch
from torch import nn

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.data_structures import MarketRegime as MarketRegime

class MetaLearningModule(nn.Module):
    config: KorvaneAIConfig
    def __init__(self, config: KorvaneAIConfig) -> None: ...
    # (batch, time steps, state_dim) -> raw logits (batch, 3)
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...
    # one sequence; runs without gradient tracking
    def predict_regime(self, x: torch.Tensor) -> Tuple[MarketRegime, float]: ...
    def inner_loop_update(self, loss: torch.Tensor, lr: float) -> None: ...
    # answers the batch loss
    def train_step(self, batch_x: torch.Tensor, batch_y: torch.Tensor, optimizer: torch.optim.Optimizer) -> float: ...
