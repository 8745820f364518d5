from types import ModuleType
from typing import Optional

yf: Optional[ModuleType]

def get_yfinance() -> Optional[ModuleType]: ...
def is_yfinance_available() -> bool: ...
