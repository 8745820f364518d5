import logging
from typing import Optional, Union

def get_logger(name: str, level: Optional[Union[int, str]] = None) -> logging.Logger: ...
