import enum
import logging
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional

from korvane_ai.utils.logger import get_logger as get_logger

class ThreadStatus(enum.Enum):
    IDLE = "idle"
    RUNNING = "running"
    COMPLETED = "completed"
    FAILED = "failed"
    CANCELLED = "cancelled"

@dataclass
class ThreadInfo:
    thread_id: str
    name: str
    status: ThreadStatus
    start_time: float
    end_time: Optional[float] = None
    result: Any = None
    error: Optional[str] = None
    timeout: Optional[float] = None

class ThreadManager:
    """A pool of worker threads with a monitor per task: results, time-outs, cancellation."""

    max_workers: int
    default_timeout: float
    executor: ThreadPoolExecutor
    active_threads: Dict[str, ThreadInfo]
    completed_threads: Dict[str, ThreadInfo]
    logger: logging.Logger
    def __init__(self, max_workers: int = 4, default_timeout: float = 300.0) -> None: ...
    # the task id; positional arguments for the call come after the time-out
    def submit_task(
        self, task_func: Callable[..., Any], task_name: str, timeout: Optional[float] = None, *args: Any, **kwargs: Any
    ) -> str: ...
    def _execute_task(self, thread_id: str, task_func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...
    def _monitor_task(self, thread_id: str, future: Future[Any], timeout: float) -> None: ...
    def get_task_result(self, thread_id: str, wait: bool = True, timeout: Optional[float] = None) -> Any: ...
    def get_task_status(self, thread_id: str) -> Optional[ThreadInfo]: ...
    def cancel_task(self, thread_id: str) -> bool: ...
    # the ids of the completed tasks
    def wait_for_all(self, timeout: Optional[float] = None) -> List[str]: ...
    def get_active_tasks(self) -> List[ThreadInfo]: ...
    def get_completed_tasks(self) -> List[ThreadInfo]: ...
    def cleanup_completed_tasks(self, max_age: float = 3600.0) -> None: ...
    # active_tasks, completed_tasks, max_workers, status_counts, shutdown
    def get_stats(self) -> Dict[str, Any]: ...
    def shutdown(self, wait: bool = True, timeout: float = 30.0) -> None: ...

_worker_pool: ThreadManager

def get_worker_pool() -> ThreadManager: ...
def submit_task(
    task_func: Callable[..., Any], task_name: str, timeout: Optional[float] = None, *args: Any, **kwargs: Any
) -> str: ...
def get_task_result(thread_id: str, wait: bool = True, timeout: Optional[float] = None) -> Any: ...
def wait_for_all(timeout: Optional[float] = None) -> List[str]: ...
