from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

class DatabaseConnection:
    """Pooled PostgreSQL access.  Construction never connects; connect() opens the pool.
    Each execute_* call borrows one connection and runs in its own transaction."""

    min_connections: int
    max_connections: int
    # the psycopg2 connection pool once connected
    pool: Any
    # settings left as None are read from POSTGRES_HOST, _PORT, _DB, _USER and _PASSWORD at connect()
    def __init__(
        self,
        host: Optional[str] = None,
        port: Union[int, str, None] = None,
        database: Optional[str] = None,
        user: Optional[str] = None,
        password: Optional[str] = None,
        *,
        min_connections: int = 1,
        max_connections: int = 10,
    ) -> None: ...
    def connect(self) -> None: ...
    def close(self) -> None: ...
    # rows as dicts keyed by column name
    def execute_query(self, sql: str, params: Optional[Sequence[Any]] = None) -> List[Dict[str, Any]]: ...
    # the number of rows affected
    def execute_command(self, sql: str, params: Optional[Sequence[Any]] = None) -> int: ...
    # texts or (text, params) pairs in one transaction; the rows affected in all
    def execute_transaction(self, statements: Sequence[Union[str, Tuple[str, Sequence[Any]]]]) -> int: ...
    def disconnect(self) -> None: ...
