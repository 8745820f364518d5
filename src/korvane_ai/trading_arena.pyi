import logging
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import Any, Dict, List, Optional, Tuple, Union

import gymnasium as gym
import numpy as np
import pandas as pd
from numpy.typing import NDArray

logger: logging.Logger

@dataclass
class Position:
    """Enhanced position information."""

    symbol: str
    side: str
    size: float
    entry_price: float
    current_price: float
    entry_time: datetime
    pnl: float = 0.0
    unrealized_pnl: float = 0.0
    stop_loss: Optional[float] = None
    take_profit: Optional[float] = None
    trailing_stop: Optional[float] = None
    max_profit: float = 0.0
    max_loss: float = 0.0
    @property
    def pnl_percentage(self) -> float: ...
    @property
    def is_profitable(self) -> bool: ...
    @property
    def duration(self) -> timedelta: ...

@dataclass
class Order:
    """Enhanced order information."""

    id: str
    symbol: str
    side: str
    size: float
    price: float
    order_type: str
    status: str
    timestamp: datetime
    stop_loss: Optional[float] = None
    take_profit: Optional[float] = None
    trailing_stop: Optional[float] = None

class BaseEnvironment(gym.Env[NDArray[np.float32], int]):
    """Trading environment: four discrete actions (0 hold, 1 open long, 2 open short, 3 close all)
    over a bar frame, with positions, costs, risk limits and a shaped reward."""

    # settings, read from the configuration map at construction
    max_episode_steps: int
    initial_balance: float
    max_positions: int
    commission_rate: float
    slippage: float
    stop_loss: float
    take_profit: float
    leverage: float
    margin_requirement: float
    max_drawdown: float
    var_confidence: float
    max_correlation: float
    position_sizing: str
    risk_per_trade: float
    market_impact: bool
    impact_factor: float
    state_dim: int
    action_dim: int
    # episode and account state
    config: Dict[str, Any]
    market_data: Optional[pd.DataFrame]
    current_step: int
    episode_step: int
    balance: float
    equity: float
    max_equity: float
    episode_pnl: float
    episode_trades: int
    max_drawdown_episode: float
    total_trades: int
    winning_trades: int
    losing_trades: int
    total_pnl: float
    max_drawdown_total: float
    positions: List[Position]
    orders: List[Order]
    # trade records of closed positions: this episode's, and every one ever closed
    trades: List[Dict[str, Any]]
    closed_positions: List[Dict[str, Any]]
    episode_rewards: List[float]

    def __init__(self, config: Dict[str, Any], market_data: Optional[pd.DataFrame] = None) -> None: ...
    def reset(
        self, seed: Optional[int] = None, *, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[NDArray[np.float32], Dict[str, Any]]: ...
    # an action is a member of action_space: an int, a numpy integer scalar or a
    # 0-d integer array (what a stable-baselines3 policy's predict answers)
    def step(
        self, action: Union[int, np.integer[Any], NDArray[np.integer[Any]]]
    ) -> Tuple[NDArray[np.float32], float, bool, bool, Dict[str, Any]]: ...
    # Overridable steps of an episode; `step` and `reset` call them on the instance.
    def _execute_action(self, action: Union[int, np.integer[Any], NDArray[np.integer[Any]]]) -> None: ...
    def _open_position(self, side: str, price: float) -> None: ...
    def _save_position_to_database(self, position: Position) -> None: ...
    def _calculate_position_size(self, side: str, price: float) -> float: ...
    def _check_risk_limits(self, side: str, price: float) -> bool: ...
    def _apply_market_impact(self, price: float, size: float, side: str) -> float: ...
    def _close_positions(self, price: float) -> None: ...
    def _update_positions(self) -> None: ...
    def _should_close_position(self, position: Position) -> bool: ...
    def _update_equity(self) -> None: ...
    def _calculate_reward(self) -> float: ...
    def _check_termination(self) -> bool: ...
    def _get_state(self) -> NDArray[np.float32]: ...
    def _get_position_features(self) -> List[float]: ...
    def _get_account_features(self) -> List[float]: ...
    def _get_risk_features(self) -> List[float]: ...
    def _get_market_features(self) -> List[float]: ...
    def _get_info(self) -> Dict[str, Any]: ...
    def render(self) -> None: ...
    def close(self) -> None: ...
    def get_statistics(self) -> Dict[str, Any]: ...
