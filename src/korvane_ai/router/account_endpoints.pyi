import logging
from typing import Any, Dict, List, Optional

from fastapi import APIRouter as APIRouter
from pydantic import BaseModel as BaseModel
from pydantic import EmailStr
from starlette.responses import JSONResponse

from korvane_ai.controller.account_service import UserController as UserController
from korvane_ai.router.endpoint_core import BaseRouter as BaseRouter

logger: logging.Logger

class UserCreateRequest(BaseModel):
    username: str
    email: EmailStr
    password: str
    role: Optional[str] = 'user'

class UserUpdateRequest(BaseModel):
    username: Optional[str] = None
    email: Optional[EmailStr] = None
    role: Optional[str] = None
    is_active: Optional[bool] = None

class UserLoginRequest(BaseModel):
    username: str
    password: str

class PasswordUpdateRequest(BaseModel):
    current_password: str
    new_password: str

# Its handlers are the async endpoints that _setup_routes registers on `router`.
class UserRouter(BaseRouter):
    controller: UserController
    def __init__(self) -> None: ...
    def _setup_routes(self) -> None: ...
