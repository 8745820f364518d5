import logging
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd
from matplotlib.figure import Figure

logger: logging.Logger

@dataclass
class PerformanceMetrics:
    total_return: float = 0.0
    annualized_return: float = 0.0
    volatility: float = 0.0
    sharpe_ratio: float = 0.0
    sortino_ratio: float = 0.0
    calmar_ratio: float = 0.0
    max_drawdown: float = 0.0
    max_drawdown_duration: int = 0
    var_95: float = 0.0
    cvar_95: float = 0.0
    downside_deviation: float = 0.0
    total_trades: int = 0
    winning_trades: int = 0
    losing_trades: int = 0
    win_rate: float = 0.0
    avg_win: float = 0.0
    avg_loss: float = 0.0
    profit_factor: float = 0.0
    avg_trade_duration: float = 0.0
    best_trade: float = 0.0
    worst_trade: float = 0.0
    consecutive_wins: int = 0
    consecutive_losses: int = 0
    recovery_factor: float = 0.0
    risk_reward_ratio: float = 0.0
    def to_dict(self) -> Dict[str, Any]: ...

class PerformanceMonitor:
    """Trades and balances tracked into return, risk and trade metrics, benchmark comparison,
    text reports, charts and JSON state."""

    initial_balance: float
    current_balance: float
    # {"timestamp", "balance", "return"} per balance update
    equity_curve: List[Dict[str, Any]]
    # the maps given to add_trade (pnl, entry_time, exit_time, ...)
    trades: List[Dict[str, Any]]
    daily_returns: List[float]
    metrics_history: List[Dict[str, Any]]
    logger: logging.Logger
    def __init__(self, initial_balance: float = 10000.0) -> None: ...
    def update_balance(self, balance: float, timestamp: Optional[datetime] = None) -> None: ...
    def _save_portfolio_to_database(self, balance: float, timestamp: Any) -> None: ...
    def add_trade(self, trade: Dict[str, Any]) -> None: ...
    def calculate_metrics(self) -> PerformanceMetrics: ...
    # (max_drawdown, max_drawdown_duration)
    def _calculate_max_drawdown(self, equity_df: pd.DataFrame) -> Tuple[float, int]: ...
    # (consecutive_wins, consecutive_losses)
    def _calculate_consecutive_trades(self, trades_df: pd.DataFrame) -> Tuple[int, int]: ...
    def compare_with_benchmark(self, benchmark_returns: List[float], benchmark_name: str = "Benchmark") -> Dict[str, float]: ...
    # the report text; written to save_path when one is given
    def generate_report(self, save_path: Optional[str] = None) -> str: ...
    # the new figure (left open for the caller), or None without data
    def plot_equity_curve(self, save_path: Optional[str] = None) -> Optional[Figure]: ...
    def plot_trade_analysis(self, save_path: Optional[str] = None) -> Optional[Figure]: ...
    def save_data(self, file_path: str) -> None: ...
    def load_data(self, file_path: str) -> None: ...
