import logging
from typing import Any, Dict, List, Optional

from fastapi import APIRouter as APIRouter
from fastapi.security import HTTPAuthorizationCredentials
from pydantic import BaseModel as BaseModel
from starlette.responses import JSONResponse

from korvane_ai.controller.fitting_service import TrainingController as TrainingController
from korvane_ai.router.endpoint_core import BaseRouter as BaseRouter

class TrainingSessionCreateRequest(BaseModel):
    model_id: str
    name: str
    status: str = 'pending'
    config: Optional[Dict[str, Any]] = ...
    hyperparameters: Optional[Dict[str, Any]] = ...

class TrainingConfigUpdateRequest(BaseModel):
    config: Dict[str, Any]

class HyperparametersUpdateRequest(BaseModel):
    hyperparameters: Dict[str, Any]

# Handlers are async endpoints: FastAPI fills every parameter from the request (at run
# time their defaults are FastAPI's Path, Query, Body and Depends markers); a direct
# caller passes every value.  Each answers the controller's JSONResponse unchanged.
class TrainingRouter(BaseRouter):
    controller: TrainingController
    def __init__(self) -> None: ...
    async def create_training_session(
        self,
        training_data: TrainingSessionCreateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_training_sessions(
        self,
        page: int,
        per_page: int,
        model_id: Optional[str],
        status: Optional[str],
        user_id: Optional[str],
    ) -> JSONResponse: ...
    async def get_active_training_sessions(self) -> JSONResponse: ...
    async def get_completed_training_sessions(self) -> JSONResponse: ...
    async def get_training_sessions_by_model(self, model_id: str) -> JSONResponse: ...
    async def get_training_session(self, session_id: str) -> JSONResponse: ...
    async def start_training(
        self,
        session_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def complete_training(
        self,
        session_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def fail_training(
        self,
        session_id: str,
        error_message: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def update_training_config(
        self,
        session_id: str,
        config_data: TrainingConfigUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def update_hyperparameters(
        self,
        session_id: str,
        hyperparameters_data: HyperparametersUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_training_progress(self, session_id: str) -> JSONResponse: ...
