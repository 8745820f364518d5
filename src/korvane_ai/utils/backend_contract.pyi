import abc
import logging
from dataclasses import dataclass
from os import PathLike
from typing import Any, Dict, List, Optional, Union

class StorageException(Exception):
    """Base exception for storage operations."""

class StorageConnectionError(StorageException):
    """Exception raised when storage connection fails."""

class StorageOperationError(StorageException): ...
class StorageNotFoundError(StorageException): ...

_LocalPath = Union[str, PathLike[str]]

class StorageProvider(abc.ABC):
    """Abstract base class for storage providers."""

    config: Dict[str, Any]
    logger: Optional[logging.Logger]
    def __init__(self, config: Optional[Dict[str, Any]] = None) -> None: ...
    @abc.abstractmethod
    def connect(self) -> bool: ...
    @abc.abstractmethod
    def disconnect(self) -> bool: ...
    @abc.abstractmethod
    def exists(self, path: str) -> bool: ...
    @abc.abstractmethod
    def upload_file(self, local_path: _LocalPath, remote_path: str, metadata: Optional[Dict[str, Any]] = None) -> bool: ...
    @abc.abstractmethod
    def download_file(self, remote_path: str, local_path: _LocalPath) -> bool: ...
    @abc.abstractmethod
    def delete_file(self, path: str) -> bool: ...
    @abc.abstractmethod
    def list_files(self, prefix: str = "") -> List[str]: ...
    @abc.abstractmethod
    def get_file_info(self, path: str) -> Optional[Dict[str, Any]]: ...
    @abc.abstractmethod
    def create_directory(self, path: str) -> bool: ...
    # "local", "s3" or "minio"
    @abc.abstractmethod
    def get_storage_type(self) -> str: ...
    def set_logger(self, logger: Optional[logging.Logger]) -> None: ...

# Settings of the storage manager; keywords beyond provider and base_path are
# kept whole in `options` and fill the fields of the same names.
@dataclass(init=False)
class StorageConfig:
    provider: str
    base_path: str
    options: Dict[str, Any]
    s3_endpoint: Optional[str]
    s3_bucket: str
    s3_access_key: Optional[str]
    s3_secret_key: Optional[str]
    s3_region: str
    s3_use_ssl: bool
    azure_connection_string: Optional[str]
    azure_container: str
    gcs_project: Optional[str]
    gcs_bucket: str
    enable_compression: bool
    enable_encryption: bool
    encryption_key: Optional[str]
    compression_level: int
    chunk_size: int
    timeout: int
    max_retries: int
    def __init__(self, provider: str = "local", base_path: str = "./storage", **options: Any) -> None: ...
