"""BaseRouter: construction, role checks and the request utilities."""
import asyncio
import datetime
import logging

import pytest
from fastapi import HTTPException

from korvane_ai.router.endpoint_core import BaseRouter


def test_construction():
    plain = BaseRouter()
    assert plain.prefix == "" and plain.tags == [] and plain.router.prefix == "" and plain.router.tags == []
    assert plain.get_router() is plain.get_router() is plain.router

    empty = []
    r = BaseRouter("/x", empty)
    assert r.tags == [] and r.tags is not empty and r.router.prefix == "/x"
    tags = ["T"]
    assert BaseRouter("/y", tags).tags is tags
    for args in [(b"/x",), (None,), ("/x", ("T",)), ("/x", "T")]:
        with pytest.raises(TypeError):
            BaseRouter(*args)


def run(coro):
    return asyncio.run(coro)


def check_role(router, role, user):
    return run(router.require_role(role).dependency(current_user=user))


def test_role_checks():
    r = BaseRouter()
    dev = {"id": "x", "username": "dev_user", "role": "admin", "is_active": True}
    assert check_role(r, "admin", dev) is dev
    assert run(r.require_admin().dependency(current_user=dev)) is dev
    for role, user, status, detail in [
        ("user", dev, 403, "Role 'user' required"),
        ("Admin", dev, 403, "Role 'Admin' required"),
        ("admin", {"id": "x"}, 403, "Role 'admin' required"),
        ("admin", {}, 401, "Authentication required"),
        ("admin", None, 401, "Authentication required"),
    ]:
        with pytest.raises(HTTPException) as err:
            check_role(r, role, user)
        assert (err.value.status_code, err.value.detail, err.value.headers) == (status, detail, None)
    # each call keeps its own role
    as_user, as_admin = r.require_role("user"), r.require_role("admin")
    assert run(as_user.dependency(current_user={"role": "user"})) == {"role": "user"}
    with pytest.raises(HTTPException):
        run(as_admin.dependency(current_user={"role": "user"}))
    with pytest.raises(TypeError):
        r.require_role(None)


@pytest.mark.parametrize("page, per_page, expected", [
    (0, 0, (1, 10)), (-3, -1, (1, 10)), (7, 1, (7, 1)), (2, 100, (2, 100)), (1, 101, (1, 100)), (1, 5000, (1, 100)),
])
def test_pagination(page, per_page, expected):
    assert BaseRouter().validate_pagination_params(page, per_page) == expected


def test_pagination_types():
    for args in [("1", 10), (1, True), (1.0, 10)]:
        with pytest.raises(TypeError):
            BaseRouter().validate_pagination_params(*args)


def test_validate_uuid():
    r = BaseRouter()
    for text in ["12345678-1234-5678-1234-567812345678", "{12345678-1234-5678-1234-567812345678}",
                 "12345678123456781234567812345678".upper()]:
        assert r.validate_uuid(text) is text
    for text, field, detail in [("", "ID", "Invalid ID format"), ("1" * 31, "ID", "Invalid ID format"),
                                ("nope", "User ID", "Invalid User ID format")]:
        with pytest.raises(HTTPException) as err:
            r.validate_uuid(text, field)
        assert (err.value.status_code, err.value.detail) == (400, detail)


def test_validate_date_range():
    r = BaseRouter()
    start, end = r.validate_date_range("2024-01-01", "2024-01-02T10:30:00")
    assert start == datetime.datetime(2024, 1, 1) and end == datetime.datetime(2024, 1, 2, 10, 30)
    start, _ = r.validate_date_range("2024-01-01T00:00:00Z", "2024-01-01T06:00:00+05:00")  # offsets kept
    assert start.utcoffset() == datetime.timedelta(0)
    for a, b, detail in [
        ("2024-01-02", "2024-01-02", "Invalid date format: Start date must be before end date"),
        ("2024-01-03", "2024-01-02", "Invalid date format: Start date must be before end date"),
        ("2024-01-01T00:00Z", "2024-01-01T00:00+00:00", "Invalid date format: Start date must be before end date"),
    ]:
        with pytest.raises(HTTPException) as err:
            r.validate_date_range(a, b)
        assert (err.value.status_code, err.value.detail) == (400, detail)
    with pytest.raises(HTTPException) as err:
        r.validate_date_range("yesterday", "2024-01-02")
    assert err.value.status_code == 400 and err.value.detail.startswith("Invalid date format: ")
    with pytest.raises(TypeError):  # aware against naive: not a format problem
        r.validate_date_range("2024-01-01T00:00Z", "2024-01-02T00:00")


def test_raisers():
    r = BaseRouter()
    for call, status, detail in [
        (lambda: r.handle_not_found(), 404, "Resource not found"),
        (lambda: r.handle_not_found("Model"), 404, "Model not found"),
        (lambda: r.handle_unauthorized(), 401, "Unauthorized"),
        (lambda: r.handle_forbidden("no"), 403, "no"),
        (lambda: r.handle_internal_error(), 500, "Internal server error"),
        (lambda: r.handle_validation_error({}), 422, {"message": "Validation failed", "details": {}}),
    ]:
        with pytest.raises(HTTPException) as err:
            call()
        assert (err.value.status_code, err.value.detail, err.value.headers) == (status, detail, None)
    with pytest.raises(TypeError):
        r.handle_not_found(None)


def test_log_lines(caplog):
    r = BaseRouter()
    with caplog.at_level(logging.INFO, logger="korvane_ai.router.endpoint_core"):
        r.log_request({"page": 2}, "tba")
        r.log_request({"page": 3}, "")
        BaseRouter("/models").log_response({"status": "ok"})
    assert caplog.messages == [
        "API Request: {'endpoint': '', 'data': {'page': 2}, 'user_id': 'tba'}",
        "API Request: {'endpoint': '', 'data': {'page': 3}}",
        "API Response: {'endpoint': '/models', 'response': {'status': 'ok'}}",
    ]
    for args in [([("page", 2)],), ({}, 5)]:
        with pytest.raises(TypeError):
            r.log_request(*args)


def test_routers_match_only_paths_their_routes_can_match():
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    things, others = BaseRouter("/things"), BaseRouter("/others")
    things.router.add_api_route("/{item}", lambda item: {"item": item}, methods=["GET"])
    others.router.add_api_route("/list", lambda: ["o"], methods=["GET"])
    app = FastAPI()
    app.include_router(others.router)
    app.include_router(things.router, prefix="/api")  # heads are found inside a longer path
    client = TestClient(app)
    assert client.get("/api/things/5").json() == {"item": "5"}
    assert client.get("/others/list").json() == ["o"]
    assert client.post("/api/things/5").status_code == 405  # the path matches, the method does not
    assert client.get("/things/5").status_code == 404
    # a route added after the first requests is matched too
    things.router.add_api_route("/{item}/parts", lambda item: [item], methods=["GET"])
    assert client.get("/api/things/7/parts").json() == ["7"]
