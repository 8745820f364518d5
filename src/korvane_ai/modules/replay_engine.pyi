import logging
import pathlib
from dataclasses import dataclass
from pathlib import Path as Path
from typing import Any, Dict, List, Optional, overload

import numpy as np
import pandas as pd
from numpy.typing import NDArray

@dataclass
class BacktestConfig:
    """One backtest run of a registered model's strategy over a symbol's bars in a date range."""

    model_id: str
    symbol: str
    start_date: str
    end_date: str
    initial_balance: float = 10000.0
    commission: float = 0.001
    slippage: float = 0.0001

class BacktestResult:
    """A run's summary as attributes (its __dict__ is the results map)."""

    total_return: float
    sharpe_ratio: float
    max_drawdown: float
    win_rate: float
    total_trades: int
    final_capital: float
    trades: List[Dict[str, Any]]

@dataclass
class BacktestRecord:
    """A backtest run by identifier: status 'running', 'completed' or 'failed', and its results."""

    backtest_id: str
    model_id: str
    symbol: str
    start_date: str
    end_date: str
    initial_balance: float
    commission: float
    slippage: float
    status: str
    results: Dict[str, Any]
    error: Optional[str]
    created_at: str
    completed_at: Optional[str]

class BacktestEngine:
    """Backtest engine for evaluating trading strategies."""

    config: Dict[str, Any]
    logger: logging.Logger
    results: Dict[str, Any]
    equity_curve: NDArray[np.float64]
    def __init__(self, config: Optional[Dict[str, Any]] = None) -> None: ...
    # A BacktestConfig alone runs the strategy registered for its model over the
    # bars registered (or loaded) for its symbol and dates.
    @overload
    def run_backtest(
        self,
        data: BacktestConfig,
        strategy: None = None,
        initial_capital: float = 10000.0,
        commission: float = 0.001,
        slippage: float = 0.0001,
    ) -> BacktestResult: ...
    # {"total_return", "sharpe_ratio", "max_drawdown", "win_rate", "total_trades",
    #  "final_capital", "trades"}
    @overload
    def run_backtest(
        self,
        data: Any,
        strategy: Any = None,
        initial_capital: float = 10000.0,
        commission: float = 0.001,
        slippage: float = 0.0001,
    ) -> Dict[str, Any]: ...
    def get_results(self) -> Dict[str, Any]: ...
    def save_results(self, filepath: str) -> bool: ...
    def register_strategy(self, model_id: str, strategy: Any) -> None: ...
    def register_data(self, symbol: str, data: pd.DataFrame) -> None: ...
    def get_backtest_results(self, backtest_id: str) -> Optional[BacktestRecord]: ...
    def list_backtests(self, model_id: Optional[str] = None, status: Optional[str] = None) -> List[BacktestRecord]: ...
