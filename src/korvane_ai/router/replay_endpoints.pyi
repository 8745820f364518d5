import logging
from typing import Any, Dict, List, Optional

from fastapi import APIRouter as APIRouter
from fastapi.security import HTTPAuthorizationCredentials
from pydantic import BaseModel as BaseModel
from starlette.responses import JSONResponse

from korvane_ai.controller.replay_service import BacktestController as BacktestController
from korvane_ai.router.endpoint_core import BaseRouter as BaseRouter

class BacktestSessionCreateRequest(BaseModel):
    model_id: str
    name: str
    start_date: str
    end_date: str
    status: str = 'pending'
    config: Optional[Dict[str, Any]] = ...
    strategy_config: Optional[Dict[str, Any]] = ...

class BacktestConfigUpdateRequest(BaseModel):
    config: Dict[str, Any]

class StrategyConfigUpdateRequest(BaseModel):
    strategy_config: Dict[str, Any]

# Handlers are async endpoints: FastAPI fills every parameter from the request (at run
# time their defaults are FastAPI's Path, Query, Body and Depends markers); a direct
# caller passes every value.  Each answers the controller's JSONResponse unchanged.
class BacktestRouter(BaseRouter):
    controller: BacktestController
    def __init__(self) -> None: ...
    async def create_backtest_session(
        self,
        backtest_data: BacktestSessionCreateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_backtest_sessions(
        self,
        page: int,
        per_page: int,
        model_id: Optional[str],
        status: Optional[str],
        user_id: Optional[str],
    ) -> JSONResponse: ...
    async def get_active_backtest_sessions(self) -> JSONResponse: ...
    async def get_completed_backtest_sessions(self) -> JSONResponse: ...
    async def get_backtest_sessions_by_model(self, model_id: str) -> JSONResponse: ...
    async def get_backtest_session(self, session_id: str) -> JSONResponse: ...
    async def start_backtest(
        self,
        session_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def complete_backtest(
        self,
        session_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def fail_backtest(
        self,
        session_id: str,
        error_message: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def update_backtest_config(
        self,
        session_id: str,
        config_data: BacktestConfigUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def update_strategy_config(
        self,
        session_id: str,
        strategy_data: StrategyConfigUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_backtest_progress(self, session_id: str) -> JSONResponse: ...
    async def get_backtest_performance(self, session_id: str) -> JSONResponse: ...
    async def get_backtest_trades(
        self,
        session_id: str,
        page: int,
        per_page: int,
    ) -> JSONResponse: ...
    async def get_backtest_portfolio_snapshots(
        self,
        session_id: str,
        page: int,
        per_page: int,
    ) -> JSONResponse: ...
