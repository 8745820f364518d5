import logging
from os import PathLike
from types import ModuleType
from typing import Any, Dict, List, Optional, Union

import pandas as pd

from korvane_ai.utils.feed_shim import get_yfinance as get_yfinance
from korvane_ai.utils.feed_shim import is_yfinance_available as is_yfinance_available

logger: logging.Logger
yf: Optional[ModuleType]

class DataSourceManager:
    """OHLCV market data from Yahoo Finance, CSV files and in-memory frames."""

    config: Dict[str, Any]
    logger: logging.Logger
    yfinance_config: Dict[str, Any]
    csv_config: Dict[str, Any]
    _yfinance_cache: Dict[str, pd.DataFrame]

    def __init__(self, config: Optional[Dict[str, Any]] = None) -> None: ...
    # source: "yfinance", "csv", "variable" or "metatrader5"; the loader's own
    # arguments come as keywords (symbols=, file_path=, data=).
    def load_data(self, source: str, **kwargs: Any) -> pd.DataFrame: ...
    def _load_yfinance_data(
        self,
        symbols: Union[str, List[str]],
        start_date: Optional[str] = None,
        end_date: Optional[str] = None,
        interval: str = "1d",
        period: Optional[str] = None,
        auto_adjust: bool = True,
        prepost: bool = False,
        threads: bool = True,
        proxy: Optional[str] = None,
        rounding: bool = True,
        timeout: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame: ...
    def _load_csv_data(self, file_path: Union[str, PathLike[str]], **kwargs: Any) -> pd.DataFrame: ...
    def _load_variable_data(self, data: pd.DataFrame, **kwargs: Any) -> pd.DataFrame: ...
    def _load_metatrader5_data(self, **kwargs: Any) -> pd.DataFrame: ...
    def _standardize_columns(self, data: pd.DataFrame) -> pd.DataFrame: ...
    def get_available_symbols(self, query: str = "") -> List[str]: ...
    def clear_cache(self) -> None: ...
    def get_cache_info(self) -> Dict[str, Any]: ...
