import uuid
from datetime import datetime
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Union

from korvane_ai.model.base_model import BaseModel as BaseModel

# times as datetime values or timestamp text, handed to the database as they come
_Time = Union[datetime, str]

class MarketDataModel(BaseModel):
    """Market data model for OHLCV data"""

    table_name: ClassVar[str]
    primary_key: ClassVar[Optional[str]]
    fillable_fields: ClassVar[Sequence[str]]
    hidden_fields: ClassVar[Sequence[str]]
    time: Optional[datetime]
    symbol_id: Optional[uuid.UUID]
    broker_id: Optional[uuid.UUID]
    timeframe_id: Optional[uuid.UUID]
    open: Optional[float]
    high: Optional[float]
    low: Optional[float]
    close: Optional[float]
    volume: Optional[float]
    vwap: Optional[float]
    spread: Optional[float]
    bid: Optional[float]
    ask: Optional[float]
    created_at: Optional[datetime]
    updated_at: Optional[datetime]
    # the columns that name one bar: time, symbol_id, timeframe_id
    identity_fields: ClassVar[Sequence[str]]
    # identifiers as UUID text; newest first
    @classmethod
    def get_latest_data(cls, symbol_id: str, timeframe_id: str, limit: int = 100) -> List[MarketDataModel]: ...
    # both bounds included, oldest first
    @classmethod
    def get_data_by_date_range(cls, symbol_id: str, timeframe_id: str, start_date: _Time, end_date: _Time) -> List[MarketDataModel]: ...
    @classmethod
    def get_data_by_symbol(cls, symbol_id: str, limit: int = 1000) -> List[MarketDataModel]: ...
    @classmethod
    def get_data_by_timeframe(cls, timeframe_id: str, limit: int = 1000) -> List[MarketDataModel]: ...
    # the newest `limit` bars within the bounds, oldest first
    @classmethod
    def get_data(
        cls,
        symbol_id: str,
        timeframe_id: str,
        start_date: Optional[_Time] = None,
        end_date: Optional[_Time] = None,
        limit: int = 1000,
    ) -> List[MarketDataModel]: ...
    @classmethod
    def find_by_time(cls, symbol_id: str, timeframe_id: str, time: _Time) -> Optional[MarketDataModel]: ...
    # {"expected_time", "status"} per missing bar, oldest first
    @classmethod
    def get_data_gaps(cls, symbol_id: str, timeframe_id: str, start_date: _Time, end_date: _Time) -> List[Dict[str, Any]]: ...
    # upsert in one transaction; False (nothing stored) on a database failure
    @classmethod
    def insert_bulk_data(cls, data_list: List[Dict[str, Any]]) -> bool: ...
    # upsert in one transaction; the number of bars given; a database failure raises
    @classmethod
    def bulk_insert(cls, data_list: List[Dict[str, Any]]) -> int: ...
    def get_price_range(self) -> float: ...
    def get_price_range_percentage(self) -> float: ...
    def get_body_size(self) -> float: ...
    def get_upper_shadow(self) -> float: ...
    def get_lower_shadow(self) -> float: ...
    # a missing close or open answers that value itself (None or 0)
    def is_bullish(self) -> Union[bool, float, None]: ...
    def is_bearish(self) -> Union[bool, float, None]: ...
    def is_doji(self) -> bool: ...
    @classmethod
    def get_latest_price(cls, symbol_id: str, timeframe_id: str) -> Optional[float]: ...
    @classmethod
    def get_price_change(cls, symbol_id: str, timeframe_id: str, periods: int = 1) -> Optional[float]: ...
    @classmethod
    def get_price_change_percentage(cls, symbol_id: str, timeframe_id: str, periods: int = 1) -> Optional[float]: ...
    # {"high", "low"}
    @classmethod
    def get_high_low(cls, symbol_id: str, timeframe_id: str, start_date: _Time, end_date: _Time) -> Optional[Dict[str, Any]]: ...
    # rows with time, volume, vwap
    @classmethod
    def get_volume_data(cls, symbol_id: str, timeframe_id: str, start_date: _Time, end_date: _Time) -> List[Dict[str, Any]]: ...
    @classmethod
    def get_average_volume(cls, symbol_id: str, timeframe_id: str, periods: int = 20) -> Optional[float]: ...
    # the latest close and, per period (default 1, 7, 30 bars), its change and percentage
    @classmethod
    def get_price_changes(cls, symbol_id: str, timeframe_id: str, periods: Optional[List[int]] = None) -> Dict[str, Any]: ...
    @classmethod
    def get_statistics(
        cls, symbol_id: str, timeframe_id: str, start_date: Optional[_Time] = None, end_date: Optional[_Time] = None
    ) -> Dict[str, Any]: ...
    @classmethod
    def get_summary(cls) -> Dict[str, Any]: ...
