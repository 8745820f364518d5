import logging
from types import ModuleType
from typing import Any, Dict, List, Optional

from korvane_ai.utils.logger import get_logger as get_logger

class ImportManager:
    """Imports that answer None instead of failing, with fallback modules and a cache."""

    logger: logging.Logger
    import_cache: Dict[str, ModuleType]
    failed_imports: Dict[str, str]
    fallback_modules: Dict[str, str]
    def __init__(self) -> None: ...
    def safe_import(
        self, module_name: str, fallback_module: Optional[str] = None, required_attributes: Optional[List[str]] = None
    ) -> Optional[ModuleType]: ...
    def import_class(self, module_name: str, class_name: str, fallback_module: Optional[str] = None) -> Optional[type]: ...
    def register_fallback(self, primary_module: str, fallback_module: str) -> None: ...
    # cached_modules, failed_imports, fallback_modules
    def get_import_status(self) -> Dict[str, Any]: ...
    def clear_cache(self) -> None: ...

_lazy_loader: ImportManager

def get_lazy_loader() -> ImportManager: ...
def safe_import(
    module_name: str, fallback_module: Optional[str] = None, required_attributes: Optional[List[str]] = None
) -> Optional[ModuleType]: ...
def import_class(module_name: str, class_name: str, fallback_module: Optional[str] = None) -> Optional[type]: ...
