import logging
from typing import Any, Dict, List, Optional

from fastapi import APIRouter as APIRouter
from fastapi.security import HTTPAuthorizationCredentials
from pydantic import BaseModel as BaseModel
from starlette.responses import JSONResponse

from korvane_ai.controller.catalog_service import ModelController as ModelController
from korvane_ai.router.endpoint_core import BaseRouter as BaseRouter

class ModelCreateRequest(BaseModel):
    name: str
    version: str
    type: str
    framework: str
    framework_version: Optional[str] = None
    status: str = 'development'
    description: Optional[str] = None
    tags: Optional[List[str]] = ...
    config: Optional[Dict[str, Any]] = ...
    metrics: Optional[Dict[str, Any]] = ...
    feature_importance: Optional[Dict[str, Any]] = ...

class ModelUpdateRequest(BaseModel):
    name: Optional[str] = None
    version: Optional[str] = None
    type: Optional[str] = None
    framework: Optional[str] = None
    framework_version: Optional[str] = None
    status: Optional[str] = None
    description: Optional[str] = None
    tags: Optional[List[str]] = None
    config: Optional[Dict[str, Any]] = None
    metrics: Optional[Dict[str, Any]] = None
    feature_importance: Optional[Dict[str, Any]] = None

class ModelStatusUpdateRequest(BaseModel):
    status: str

class ModelMetricsUpdateRequest(BaseModel):
    metrics: Dict[str, Any]

# Handlers are async endpoints: FastAPI fills every parameter from the request (at run
# time their defaults are FastAPI's Path, Query, Body and Depends markers); a direct
# caller passes every value.  Each answers the controller's JSONResponse unchanged.
class ModelRouter(BaseRouter):
    controller: ModelController
    def __init__(self) -> None: ...
    async def create_model(
        self,
        model_data: ModelCreateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_models(
        self,
        page: int,
        per_page: int,
        model_type: Optional[str],
        framework: Optional[str],
        status: Optional[str],
        search: Optional[str],
    ) -> JSONResponse: ...
    async def get_active_models(self) -> JSONResponse: ...
    async def get_models_by_type(self, model_type: str) -> JSONResponse: ...
    async def get_models_by_framework(self, framework: str) -> JSONResponse: ...
    async def search_models(self, query: str, limit: int) -> JSONResponse: ...
    async def get_model(self, model_id: str) -> JSONResponse: ...
    async def update_model(
        self,
        model_id: str,
        update_data: ModelUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def delete_model(self, model_id: str, current_user: HTTPAuthorizationCredentials) -> JSONResponse: ...
    async def update_model_status(
        self,
        model_id: str,
        status_data: ModelStatusUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def update_model_metrics(
        self,
        model_id: str,
        metrics_data: ModelMetricsUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_model_stats(self, model_id: str) -> JSONResponse: ...
