import enum
import logging
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

from korvane_ai.utils.logger import get_logger as get_logger

class ServiceLifetime(enum.Enum):
    TRANSIENT = "transient"
    SINGLETON = "singleton"
    SCOPED = "scoped"

@dataclass
class ServiceRegistration:
    service_type: type
    implementation_type: Optional[type] = None
    factory: Optional[Callable[..., Any]] = None
    lifetime: ServiceLifetime = ...
    instance: Optional[Any] = None

class DependencyContainer:
    """Services by name: singletons, transients and scoped instances, built from types or factories."""

    logger: logging.Logger
    services: Dict[str, ServiceRegistration]
    singleton_instances: Dict[str, Any]
    scoped_instances: Dict[str, Any]
    def __init__(self) -> None: ...
    def register(
        self,
        service_name: str,
        service_type: type,
        implementation_type: Optional[type] = None,
        factory: Optional[Callable[..., Any]] = None,
        lifetime: ServiceLifetime = ...,
    ) -> None: ...
    def register_singleton(
        self,
        service_name: str,
        service_type: type,
        implementation_type: Optional[type] = None,
        factory: Optional[Callable[..., Any]] = None,
    ) -> None: ...
    def register_transient(
        self,
        service_name: str,
        service_type: type,
        implementation_type: Optional[type] = None,
        factory: Optional[Callable[..., Any]] = None,
    ) -> None: ...
    def register_scoped(
        self,
        service_name: str,
        service_type: type,
        implementation_type: Optional[type] = None,
        factory: Optional[Callable[..., Any]] = None,
    ) -> None: ...
    def get(self, service_name: str) -> Any: ...
    def _create_instance(self, registration: ServiceRegistration) -> Any: ...
    def begin_scope(self, scope_name: str) -> DependencyContainer: ...
    def end_scope(self) -> None: ...
    def resolve_dependencies(self, target_type: type, **kwargs: Any) -> Any: ...
    def get_registered_services(self) -> Dict[str, ServiceRegistration]: ...
    def is_registered(self, service_name: str) -> bool: ...
    def clear(self) -> None: ...

_container: DependencyContainer

def get_container() -> DependencyContainer: ...
# keywords: implementation_type, factory, lifetime
def register_service(service_name: str, service_type: type, **kwargs: Any) -> None: ...
def get_service(service_name: str) -> Any: ...
def begin_scope(scope_name: str) -> DependencyContainer: ...
