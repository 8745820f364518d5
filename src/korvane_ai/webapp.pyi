from typing import List, Optional

from fastapi import FastAPI

# the five routers on one app; migrate=True applies pending migrations first
def create_app(migrate: bool = False) -> FastAPI: ...
# korvane-serve [--host H] [--port P] [--migrate] [--log-level L] [--workers N]; the exit status
def main(argv: Optional[List[str]] = None) -> int: ...
