import logging
from typing import Any, Dict, List, Optional

from fastapi import APIRouter as APIRouter
from fastapi.security import HTTPAuthorizationCredentials
from pydantic import BaseModel as BaseModel
from starlette.responses import JSONResponse

from korvane_ai.controller.forecast_service import PredictionController as PredictionController
from korvane_ai.router.endpoint_core import BaseRouter as BaseRouter

class PredictionRequestCreateRequest(BaseModel):
    model_id: str
    symbol_id: str
    timeframe_id: str
    input_data: Dict[str, Any]
    config: Optional[Dict[str, Any]] = ...
    priority: str = 'normal'

class PredictionStatusUpdateRequest(BaseModel):
    status: str

class PredictionResultRequest(BaseModel):
    prediction_value: float
    confidence: float
    probability_distribution: Optional[Dict[str, Any]] = ...
    feature_contributions: Optional[Dict[str, Any]] = ...
    model_version: Optional[str] = None

class PredictionFeedbackRequest(BaseModel):
    actual_value: float
    is_correct: bool
    error_margin: Optional[float] = None
    user_rating: Optional[int] = None
    comments: Optional[str] = None

# Handlers are async endpoints: FastAPI fills every parameter from the request (at run
# time their defaults are FastAPI's Path, Query, Body and Depends markers); a direct
# caller passes every value.  Each answers the controller's JSONResponse unchanged.
class PredictionRouter(BaseRouter):
    controller: PredictionController
    def __init__(self) -> None: ...
    async def create_prediction_request(
        self,
        prediction_data: PredictionRequestCreateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_prediction_requests(
        self,
        page: int,
        per_page: int,
        model_id: Optional[str],
        status: Optional[str],
        user_id: Optional[str],
        credentials: Optional[HTTPAuthorizationCredentials],
    ) -> JSONResponse: ...
    async def get_pending_predictions(self) -> JSONResponse: ...
    async def get_completed_predictions(self) -> JSONResponse: ...
    async def get_predictions_by_model(self, model_id: str) -> JSONResponse: ...
    async def get_predictions_by_user(
        self,
        user_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_prediction_request(self, request_id: str) -> JSONResponse: ...
    async def update_prediction_status(
        self,
        request_id: str,
        status_data: PredictionStatusUpdateRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def add_prediction_result(
        self,
        request_id: str,
        result_data: PredictionResultRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def get_prediction_results(self, request_id: str) -> JSONResponse: ...
    async def get_prediction_feedback(self, request_id: str) -> JSONResponse: ...
    async def add_prediction_feedback(
        self,
        request_id: str,
        feedback_data: PredictionFeedbackRequest,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
    async def check_prediction_expiration(self, request_id: str) -> JSONResponse: ...
    async def cancel_prediction_request(
        self,
        request_id: str,
        current_user: HTTPAuthorizationCredentials,
    ) -> JSONResponse: ...
