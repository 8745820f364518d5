import logging
from dataclasses import dataclass
from typing import Any, Dict, List, Union

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.utils.logger import get_logger as get_logger

@dataclass
class RewardComponents:
    """Components of the reward calculation."""

    pnl: float = 0.0
    close_bonus: float = 0.0
    risk_penalty: float = 0.0
    cost_penalty: float = 0.0
    drawdown_penalty: float = 0.0
    volatility_penalty: float = 0.0
    transaction_cost: float = 0.0
    slippage_cost: float = 0.0

class RewardShaper:
    """Enhanced reward shaping with proper transaction costs and normalization."""

    config: KorvaneAIConfig
    logger: logging.Logger
    pnl_weight: float
    close_rule_weight: float
    risk_penalty_weight: float
    cost_weight: float
    drawdown_penalty_weight: float
    volatility_penalty_weight: float
    commission_rate: float
    slippage: float
    def __init__(self, config: KorvaneAIConfig) -> None: ...
    def update_equity(self, equity: float) -> None: ...
    def update_position_count(self, position_count: int) -> None: ...
    # notional * (commission_rate + slippage)
    def transaction_cost(self, notional_value: float) -> float: ...
    # a fraction of the peak equity
    def drawdown(self) -> float: ...
    def realized_volatility(self) -> float: ...
    # the running z-score, clipped to [-3, 3]
    def normalize_reward(self, reward: float) -> float: ...
    def compute(
        self,
        pnl: float,
        close_bonus: float,
        risk_penalty: float,
        cost_penalty: float,
        drawdown_penalty: float,
        volatility_penalty: float,
    ) -> float: ...
    # reward_mean, reward_std, reward_count, max_equity, current_drawdown, current_volatility
    def get_reward_stats(self) -> Dict[str, Union[int, float]]: ...
    def reset(self) -> None: ...
